// The dialog that shows a long text an operation produced.

#include "widgets/output_dialog.h"

#include "app/guarded_slot.h"
#include "core/text/text.h"
#include "utils/console_log_formatter.h"
#include "widgets/dialog_parts.h"

namespace harbright {

using namespace parts;

namespace {
constexpr int kAreaWidth = 760;
constexpr int kAreaHeight = 460;
constexpr int kOutputDialogWidth = kAreaWidth + 2 * 24 + 2;
constexpr std::size_t kShownCharacters = 120000;
// What the first frame shows, and what each idle turn adds after it.
constexpr std::size_t kFirstBytes = 16 * 1024;
constexpr std::size_t kChunkBytes = 32 * 1024;

// The end of a chunk from `from`: the first line break at least `bytes` on,
// so a line goes in whole (a view lays a line out again on each insert).
std::size_t chunkEnd(const std::string& text, std::size_t from, std::size_t bytes) {
  if (text.size() - from <= bytes) return text.size();
  std::size_t lineBreak = text.find('\n', from + bytes);
  return lineBreak == std::string::npos ? text.size() : lineBreak + 1;
}

// What the view holds: a body beyond the console's bound is shown as the
// console shows it, so a huge output neither stalls the window nor fills
// its memory.
std::string shownBody(const std::string& body) {
  // Bytes bound the UTF-16 length from above: a short body needs no count.
  if (body.size() <= kShownCharacters) return text::decodeLenient(body);
  // Well-formed and without NUL (GLib's check refuses both), a long body is
  // bounded as it is, without a decoded copy of the whole.
  if (g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr)) return boundedConsoleText(body);
  return boundedConsoleText(text::decodeLenient(body));
}
}  // namespace

OutputView::OutputView(UiContext& context, const std::string& body, const std::string& title) {
  AppLocalizations texts = context.localizations();
  auto frame = buildFrame(*this, context, title);
  _title = frame.title;
  auto* area = Gtk::make_managed<SizedScroller>(kAreaWidth, kAreaHeight);
  _view = monospaceView(*area, "", false);
  _text = shownBody(body);
  // The first screenful now, the rest after the first frame: a view that
  // lays out 120,000 characters at once would hold the dialog back.
  _loaded = chunkEnd(_text, 0, kFirstBytes);
  _view->get_buffer()->set_text(_text.substr(0, _loaded));
  if (_loaded < _text.size()) {
    _loading = Glib::signal_idle().connect(
        [this] {
          // A chunk that fails is logged and ends the loading: the view
          // keeps what it holds, and the text is let go as after the last.
          bool more = false;
          guarded([&] {
            std::size_t end = chunkEnd(_text, _loaded, kChunkBytes);
            auto buffer = _view->get_buffer();
            buffer->insert(buffer->end(), _text.substr(_loaded, end - _loaded));
            _loaded = end;
            more = _loaded < _text.size();
          });
          if (more) return true;
          _text = std::string();
          return false;
        },
        Glib::PRIORITY_DEFAULT_IDLE);
  } else {
    _text = std::string();
  }
  // Wrapped, the view's width never waits for every line to be laid out.
  _view->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  area->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  parts::setAccessibleName(*_view, _title->get_text());
  frame.body->pack_start(*area, Gtk::PACK_EXPAND_WIDGET);
  frame.scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_NEVER);
  _close = textButton(texts.t("close"), true);
  frame.actions->pack_start(*_close, Gtk::PACK_SHRINK);
  _close->signal_clicked().connect([this] {
    if (auto dialog = _dialog.lock()) dialog->close();
  });
  show_all();
}

OutputView::~OutputView() { _loading.disconnect(); }

bool OutputView::loaded() const { return !_loading.connected(); }

std::string OutputView::shownText() const { return _view->get_buffer()->get_text(true); }

Task<void> showOutputDialog(UiContext& context, std::string body, std::string title) {
  auto* view = Gtk::make_managed<OutputView>(context, body, title);
  return runFormDialog(context, view, {.dismissible = true, .width = kOutputDialogWidth}, &view->closeButton());
}

}  // namespace harbright
