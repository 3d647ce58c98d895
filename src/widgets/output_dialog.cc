// The dialog that shows a long text an operation produced.

#include "core/text/text.h"
#include "utils/console_log_formatter.h"
#include "widgets/dialog_parts.h"
#include "widgets/manager_dialogs.h"

namespace harbright {

using namespace parts;

namespace {
constexpr int kAreaWidth = 760;
constexpr int kAreaHeight = 460;
constexpr int kDialogWidth = kAreaWidth + 2 * 24 + 2;
constexpr std::size_t kShownCharacters = 120000;

// What the view holds: a body beyond the console's bound is shown as the
// console shows it, so a huge output neither stalls the window nor fills
// its memory.
std::string shownBody(const std::string& body) {
  // Bytes bound the UTF-16 length from above: a short body needs no count.
  if (body.size() <= kShownCharacters || text::utf16Length(body) <= kShownCharacters) {
    return text::decodeLenient(body);
  }
  return text::decodeLenient(boundedConsoleText(body));
}
}  // namespace

OutputView::OutputView(UiContext& context, const std::string& body, const std::string& title) {
  AppLocalizations texts = context.localizations();
  auto frame = buildFrame(*this, context, title);
  _title = frame.title;
  auto* area = Gtk::make_managed<SizedScroller>(kAreaWidth, kAreaHeight);
  _view = monospaceView(*area, shownBody(body), false);
  parts::setAccessibleName(*_view, _title->get_text());
  frame.body->pack_start(*area, Gtk::PACK_EXPAND_WIDGET);
  frame.scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_NEVER);
  _close = textButton(texts.t("close"), false);
  frame.actions->pack_start(*_close, Gtk::PACK_SHRINK);
  _close->signal_clicked().connect([this] {
    if (auto dialog = _dialog.lock()) dialog->close();
  });
  show_all();
}

std::string OutputView::shownText() const { return _view->get_buffer()->get_text(true); }

Task<void> showOutputDialog(UiContext& context, std::string body, std::string title) {
  auto* view = Gtk::make_managed<OutputView>(context, body, title);
  auto dialog = context.dialogs.open(*view, DialogHost::Options{.dismissible = true, .width = kDialogWidth});
  view->attach(dialog);
  view->closeButton().grab_focus();
  Task<std::any> closing = dialog->result();
  co_await closing;
}

}  // namespace harbright
