/*
 * Builds the environment page once, as a scrolled column of tool cards, a credential panel, a
 * platform panel and an update panel, and from then on changes those widgets in place. A
 * controller notification runs update(), which reads the controller's state and passes it down to
 * the parts; a language change runs retext(), which also rewrites the fixed texts. Buttons start
 * controller operations as spawned tasks. Uninstall and delete first await a dialog, and check a
 * lifetime before they touch the page again. Throughout, a button is switched off by giving it no
 * press handler.
 */
#include "features/setup/setup_page.h"

#include <algorithm>
#include <any>
#include <utility>

#include "app/glyphs.h"
#include "app/guarded_slot.h"
#include "core/async/task.h"
#include "core/text/text.h"
#include "widgets/dialog_parts.h"
#include "widgets/plain_label.h"

namespace harbright {

namespace {

constexpr int kAvatarSize = 36;
constexpr int kAvatarGlyph = 20;
// Milliseconds between two steps of the progress bar while a check or download runs.
constexpr int kPulseMs = 100;

// Breaks between words where it can and inside a word where it must, so a long path or URL without
// spaces cannot force the page wider.
void wrapText(Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
}

// Shows or hides a widget, and the flow box cell around it, if any, so a
// hidden button leaves no gap in a wrapping row.
// A window's show_all() leaves them as they are.
void setPresent(Gtk::Widget& widget, bool present) {
  if (!widget.get_no_show_all()) widget.set_no_show_all(true);
  // get_visible() reads the widget's own flag, not whether its parents are shown, so the
  // comparison also holds while the page itself is hidden. Skipping an equal value spares a new
  // layout on notifications that change nothing.
  if (widget.get_visible() != present) widget.set_visible(present);
  if (auto* cell = dynamic_cast<Gtk::FlowBoxChild*>(widget.get_parent())) {
    if (!cell->get_no_show_all()) cell->set_no_show_all(true);
    if (cell->get_visible() != present) cell->set_visible(present);
  }
}

// get_sensitive() is the widget's own flag, so an insensitive parent does not confuse the
// comparison.
void setSensitive(Gtk::Widget& widget, bool sensitive) {
  if (widget.get_sensitive() != sensitive) widget.set_sensitive(sensitive);
}

Gtk::Widget* makeAvatar(const std::string& glyph, Gtk::Image** image = nullptr) {
  auto* box = Gtk::make_managed<Gtk::Box>();
  box->get_style_context()->add_class("hb-metric-icon");
  box->get_style_context()->add_class("hb-avatar");
  box->set_size_request(kAvatarSize, kAvatarSize);
  box->set_valign(Gtk::ALIGN_CENTER);
  box->set_halign(Gtk::ALIGN_START);
  auto* icon = makeGlyph(glyph, false, kAvatarGlyph);
  // The image asks for the box's full size, which centres the smaller glyph in it.
  icon->set_size_request(kAvatarSize, kAvatarSize);
  box->pack_start(*icon, Gtk::PACK_SHRINK);
  if (image) *image = icon;
  return box;
}

Gtk::Separator* makeDivider() {
  auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
  divider->get_style_context()->add_class("hb-divider");
  return divider;
}

// A row of a leading glyph, a title taking the remaining width and a
// trailing widget.
Gtk::Box* makeTitleRow(const std::string& glyph, Gtk::Label& title, Gtk::Widget* trailing) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  auto* icon = makeGlyph(glyph, false, 20);
  icon->set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(*icon, Gtk::PACK_SHRINK);
  title.set_hexpand(true);
  title.get_style_context()->add_class("hb-empty-title");
  row->pack_start(title, Gtk::PACK_EXPAND_WIDGET);
  if (trailing) {
    trailing->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*trailing, Gtk::PACK_SHRINK);
  }
  return row;
}

SurfaceCard* makeCard(Gtk::Widget& content) {
  auto* card = Gtk::make_managed<SurfaceCard>(SurfaceCard::Fields{&content, SurfaceCard::kDefaultInset});
  return card;
}

// The pointer form of any_cast gives null for an empty answer or one of another type, so such an
// answer counts as no instead of throwing. Only a dialog closed with true starts the operation.
bool answeredYes(const std::any& answer) {
  const bool* yes = std::any_cast<bool>(&answer);
  return yes && *yes;
}

}  // namespace

// --- Flows -------------------------------------------------------------------

// The confirmation, the uninstall and its report.  The uninstall, once
// started, runs to its end whatever happens to the page; the page is
// touched only while its lifetime says it is still there.
Task<void> runUninstallFlow(SetupPage* page, Lifetime life, SetupTool tool) {
  const auto texts = l10n();
  const char* detailKey = tool == SetupTool::uv       ? "uninstallUvDetail"
                          : tool == SetupTool::serena ? "uninstallSerenaDetail"
                                                      : "uninstallTunnelClientDetail";
  // The local shared pointer keeps the dialog alive while the flow waits for its result; the
  // dialog's own buttons hold only weak references.
  auto dialog = page->openConfirm(texts.t("uninstallToolTitle", {{"tool", setupToolName(tool)}}), texts.t(detailKey),
                                  texts.t("uninstallConfirm"), true);
  // Taken while the page is certainly there, because the flow may be suspended for as long as the
  // dialog is open.
  AppControllerView& controller = page->_context.controller;
  std::any answer = co_await dialog->result();
  // The lifetime is tested right after the wait and before anything else, since the page may have
  // been destroyed meanwhile and its pointer would then dangle.
  if (!life || !answeredYes(answer)) co_return;
  // Another operation may have started while the dialog was open.
  if (controller.busy()) co_return;
  // Only the chosen branch is evaluated, so a single uninstall is created.
  Task<ToolUninstallReport> operation = tool == SetupTool::uv       ? controller.uninstallUv()
                                        : tool == SetupTool::serena ? controller.uninstallSerena()
                                                                    : controller.uninstallTunnelClient();
  // settle() turns the outcome into a value with ok() and errorText(), so a failed uninstall can
  // be logged below instead of leaving this flow as an exception.
  auto report = co_await settle(std::move(operation));
  // An uninstall can outlast the page. Its report is then dropped, as there is no page left to
  // open a dialog from.
  if (!life) co_return;
  // A report that says the uninstall failed still goes to the dialog; this branch is for an
  // operation that produced no report at all.
  if (!report.ok() || !report.value) {
    g_warning("The uninstall of %s ended without a report: %s", setupToolName(tool), report.errorText().c_str());
    co_return;
  }
  page->showUninstallReport(*report.value);
}

// Asks, then deletes the credential. It is taken by value because the row it came from may be
// updated or deleted while the dialog is open.
Task<void> runDeleteFlow(SetupPage* page, Lifetime life, RuntimeCredential credential) {
  const auto texts = l10n();
  auto dialog = page->openConfirm(texts.t("removeCredentialTitle", {{"name", credential.name()}}),
                                  texts.t("removeCredentialDetail"), texts.t("remove"), false);
  AppControllerView& controller = page->_context.controller;
  std::any answer = co_await dialog->result();
  if (!life || !answeredYes(answer) || controller.busy()) co_return;
  // The list may have changed during the wait, so the credential is looked up again by id. If it
  // is gone, or its id now belongs to one from the environment, nothing is deleted.
  const auto& listed = controller.credentials();
  auto it = std::find_if(listed.begin(), listed.end(),
                         [&](const RuntimeCredential& c) { return c.id() == credential.id() && !c.fromEnvironment(); });
  if (it == listed.end()) co_return;
  spawn(controller.deleteCredential(*it));
}

// --- ToolCard ----------------------------------------------------------------

SetupPage::ToolCard::ToolCard(SetupPage& page, SetupTool tool) : _page(page), _tool(tool) {
  set_name(std::string("hb-tool-") + setupToolName(tool));
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  // A model without a status already holds the name, the icon and the link label, which do not
  // depend on a scan. The other labels start empty and are filled by apply() at the end.
  ToolCardModel model = toolCardModel(tool, std::nullopt, false);

  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  top->pack_start(*makeAvatar(model.icon), Gtk::PACK_SHRINK);
  _name = plainLabel(model.name, {"hb-empty-title"});
  _name->set_ellipsize(Pango::ELLIPSIZE_END);
  _name->set_hexpand(true);
  top->pack_start(*_name, Gtk::PACK_EXPAND_WIDGET);
  _badge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{model.badgeLabel, model.badgeIcon, false, {}});
  top->pack_start(*_badge, Gtk::PACK_SHRINK);
  column->pack_start(*top, Gtk::PACK_SHRINK);

  _version = plainLabel("");
  _version->set_single_line_mode(true);
  _version->set_ellipsize(Pango::ELLIPSIZE_END);
  column->pack_start(*_version, Gtk::PACK_SHRINK);
  _latest = plainLabel("", {"hb-muted"});
  _latest->set_single_line_mode(true);
  _latest->set_ellipsize(Pango::ELLIPSIZE_END);
  column->pack_start(*_latest, Gtk::PACK_SHRINK);
  _location = plainLabel("", {"hb-muted"});
  wrapText(*_location);
  // The location may wrap to two lines and is then cut with an ellipsis, so a long path or message
  // cannot stretch the card without limit.
  _location->set_lines(2);
  _location->set_ellipsize(Pango::ELLIPSIZE_END);
  _location->set_selectable(true);
  // Making a label selectable also makes it focusable, so this must follow set_selectable(). The
  // text can then be marked with the mouse while Tab passes it by.
  _location->set_can_focus(false);
  column->pack_start(*_location, Gtk::PACK_SHRINK);

  // Pushes the buttons to the bottom of a card made as tall as its
  // neighbours.
  auto* spring = Gtk::make_managed<Gtk::Box>();
  column->pack_start(*spring, Gtk::PACK_EXPAND_WIDGET);

  auto* buttons = Gtk::make_managed<WrapRow>(8);
  buttons->get_style_context()->add_class("hb-actions");
  // Made without a label or handler; apply() gives both, or hides the button when the model has no
  // such action.
  _primary = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = "", .icon = "download", .filled = true});
  _uninstall = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = "", .icon = "delete", .destructive = true});
  _link = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{
      .label = model.linkLabel, .icon = tool == SetupTool::uv ? "build" : "extension", .external = true});
  buttons->add(*_primary);
  buttons->add(*_uninstall);
  buttons->add(*_link);
  // The children here are the cells that the row puts around the buttons. Left focusable, each
  // would be an extra Tab stop before its button.
  for (auto* cell : buttons->get_children()) cell->set_can_focus(false);
  column->pack_start(*buttons, Gtk::PACK_SHRINK);

  // Everything is shown first. apply() then hides what the model lacks and marks it, so that the
  // page's later show_all() does not bring it back.
  column->show_all();
  // The qualified name is needed because this class's own update(bool) hides the one of the base
  // class.
  SurfaceCard::update(SurfaceCard::Fields{column, SurfaceCard::kDefaultInset});
  // _model is still empty here and so has no primary action, just like this model. Without the
  // true, the comparison would find them equal and the empty button would stay visible.
  apply(model, true);
}

// Recomputes the model and stops if it equals the one on show. The model holds localized texts, so
// a language change makes it differ and needs no separate path. While the controller has no
// environment status, status stays empty and the card shows the not scanned case.
void SetupPage::ToolCard::update(bool busy) {
  const auto& environment = _page._context.controller.environmentStatus();
  std::optional<ToolStatus> status;
  if (environment) {
    status = _tool == SetupTool::uv       ? environment->uv()
             : _tool == SetupTool::serena ? environment->serena()
                                          : environment->tunnelClient();
  }
  ToolCardModel model = toolCardModel(_tool, status, busy);
  if (model == _model) return;
  apply(model, false);
}

// Writes a model to the widgets. The labels are set each time, whereas a button is updated only if
// its part of the model differs from _model or this is the first call.
void SetupPage::ToolCard::apply(const ToolCardModel& model, bool first) {
  setPlain(*_name, model.name);
  _badge->update(StatusBadge::Fields{model.badgeLabel, model.badgeIcon, model.badgeHighlighted, {}});
  setPlain(*_version, model.version);
  setPlain(*_latest, model.latest);
  setPresent(*_latest, !model.latest.empty());
  setPlain(*_location, model.location);

  SetupPage* page = &_page;
  SetupTool tool = _tool;
  if (first || model.primary != _model.primary) {
    AppActionButton::Fields fields{.label = model.primary ? model.primary->label : "",
                                   .icon = model.primary ? model.primary->icon : "download",
                                   .filled = true};
    // A disabled action keeps its label and icon but gets no handler. The lambda holds the page
    // and the tool rather than the model, so the page decides what to run when the button is
    // pressed.
    if (model.primary && model.primary->enabled) fields.onPressed = [page, tool] { page->runTool(tool); };
    _primary->update(std::move(fields));
    setPresent(*_primary, model.primary.has_value());
  }
  if (first || model.uninstall != _model.uninstall) {
    AppActionButton::Fields fields{
        .label = model.uninstall ? model.uninstall->label : "", .icon = "delete", .destructive = true};
    // Uninstall goes through a confirmation, unlike the primary action, which starts at once.
    if (model.uninstall && model.uninstall->enabled) fields.onPressed = [page, tool] { page->confirmUninstall(tool); };
    _uninstall->update(std::move(fields));
    setPresent(*_uninstall, model.uninstall.has_value());
  }
  if (first || model.linkLabel != _model.linkLabel) {
    // The link has no handler until the first apply() and keeps one from then on, even while the
    // controller is busy.
    _link->update(AppActionButton::Fields{.label = model.linkLabel,
                                          .icon = tool == SetupTool::uv ? "build" : "extension",
                                          .onPressed = [page, tool] { page->openLink(tool); },
                                          .external = true});
  }
  // Stored last, because the comparisons above need the previous model.
  _model = model;
}

// --- CredentialRow -------------------------------------------------------------

SetupPage::CredentialRow::CredentialRow(SetupPage& page, const RuntimeCredential& credential)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 12), _page(page), _credential(credential) {
  set_name("hb-credential-row");
  // The avatar, and the choice between a badge and a delete button below, depend on where the
  // credential comes from and are made only here. A row can therefore not change its source, and
  // updateCredentials() builds a new one instead.
  pack_start(*makeAvatar(credential.fromEnvironment() ? "terminal" : "lock"), Gtk::PACK_SHRINK);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->set_valign(Gtk::ALIGN_CENTER);
  _title = plainLabel(credential.displayName());
  _title->set_ellipsize(Pango::ELLIPSIZE_END);
  _subtitle = plainLabel(subtitle(credential), {"hb-muted"});
  wrapText(*_subtitle);
  texts->pack_start(*_title, Gtk::PACK_SHRINK);
  texts->pack_start(*_subtitle, Gtk::PACK_SHRINK);
  texts->set_hexpand(true);
  pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  if (credential.fromEnvironment()) {
    // It comes from the environment: nothing here can remove it.
    _external = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{l10n().t("external"), "shield", false, {}});
    _external->set_valign(Gtk::ALIGN_CENTER);
    pack_start(*_external, Gtk::PACK_SHRINK);
  } else {
    // Only one of _external and _delete is made for a row, and update() tests which of them is
    // there.
    _delete = Gtk::make_managed<Gtk::Button>();
    _delete->get_style_context()->add_class("hb-menu-button");
    _delete->add(*makeGlyph("delete", false, 20));
    _delete->set_valign(Gtk::ALIGN_CENTER);
    // The tooltip is kept so that update() can tell whether the language has changed it.
    _tooltip = l10n().t("removeCredential");
    _delete->set_tooltip_text(_tooltip);
    // The button shows only a glyph, so assistive tools need this name.
    _delete->get_accessible()->set_name(_tooltip);
    // Reads _credential at the time of the click, so the dialog names the credential as last
    // updated and not as it was when the row was built.
    _delete->signal_clicked().connect([this] { guarded([this] { _page.confirmDelete(_credential); }); });
    pack_start(*_delete, Gtk::PACK_SHRINK);
  }
  show_all();
}

std::string SetupPage::CredentialRow::subtitle(const RuntimeCredential& credential) const {
  // The environment is tested first, so such a credential never shows the text about a stored or
  // unavailable secret.
  const char* key = credential.fromEnvironment() ? "providedByEnvironment"
                    : credential.hasSecret()     ? "storedSecurely"
                                                 : "secretUnavailable";
  return l10n().t(key, {{"preview", credential.preview()}});
}

// force is for a language change: the credential and busy are then the same as before, yet the
// texts have to be written again.
void SetupPage::CredentialRow::update(const RuntimeCredential& credential, bool busy, bool force) {
  if (!force && _busy == busy && credential == _credential) return;
  _busy = busy;
  _credential = credential;
  setPlain(*_title, credential.displayName());
  setPlain(*_subtitle, subtitle(credential));
  if (_external) _external->update(StatusBadge::Fields{l10n().t("external"), "shield", false, {}});
  if (_delete) {
    // Only a row with a delete button reacts to busy; an environment row offers nothing that could
    // be started.
    setSensitive(*_delete, !busy);
    std::string tooltip = l10n().t("removeCredential");
    if (tooltip != _tooltip) {
      _tooltip = tooltip;
      _delete->set_tooltip_text(_tooltip);
      _delete->get_accessible()->set_name(_tooltip);
    }
  }
}

// --- SetupPage ---------------------------------------------------------------

SetupPage::SetupPage(UiContext& context) : SetupPage(context, Options{}) {}

SetupPage::SetupPage(UiContext& context, Options options)
    : _context(context), _options(std::move(options)), _pulse(context.clock) {
  registerGlyphs();
  set_name("hb-page-environment");
  // There is no horizontal scrolling, so the content has to fit the width it is given and its
  // labels wrap; only the height scrolls.
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  set_shadow_type(Gtk::SHADOW_NONE);
  const auto texts = l10n();

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  column->set_margin_start(kPadding);
  column->set_margin_end(kPadding);
  column->set_margin_top(kPadding);
  column->set_margin_bottom(kPadding);
  // The cards' springs ask to expand; the page keeps its natural height.
  column->set_valign(Gtk::ALIGN_START);

  // Has no handler yet, as update() sets it from the controller's busy state. The header shows
  // this same button, and retext() passes it to the header again.
  _rescan = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = texts.t("rescan"), .icon = "refresh", .filled = true});
  _header = Gtk::make_managed<SectionHeader>(
      SectionHeader::Fields{texts.t("environmentAi"), texts.t("environmentAiSubtitle"), {_rescan}});
  column->pack_start(*_header, Gtk::PACK_SHRINK);

  // The rows decide from their own width, which is the page's less its
  // padding on both sides.
  _toolRow = Gtk::make_managed<ResponsiveRow>(ResponsiveRow::Options{
      .threshold = kToolRowWidth - 2 * kPadding, .spacing = 16, .align = ResponsiveRow::Align::fill});
  // This order is the order of the cards in the row.
  for (SetupTool tool : {SetupTool::uv, SetupTool::serena, SetupTool::tunnelClient}) {
    auto* card = Gtk::make_managed<ToolCard>(*this, tool);
    // Indexed by the enum's value. update() goes through the array without testing for null, so a
    // tool added to the enum needs a slot there and an entry in the list above.
    _tools[static_cast<int>(tool)] = card;
    _toolRow->append(*card, 1);
  }
  column->pack_start(*_toolRow, Gtk::PACK_SHRINK);

  _panelRow = Gtk::make_managed<ResponsiveRow>(ResponsiveRow::Options{
      .threshold = kPanelRowWidth - 2 * kPadding, .spacing = 16, .align = ResponsiveRow::Align::top});
  _credentialPanel = buildCredentialPanel();
  _platformPanel = buildPlatformPanel();
  _panelRow->append(*_credentialPanel, 3);
  _panelRow->append(*_platformPanel, 2);
  column->pack_start(*_panelRow, Gtk::PACK_SHRINK);

  _updatePanel = buildUpdatePanel();
  column->pack_start(*_updatePanel, Gtk::PACK_SHRINK);

  add(*column);
  show_all();
  // Fills the widgets with the controller's present state and hides what does not apply. It
  // follows show_all(), and it comes before the switch is connected, so setting the initial
  // position is not taken for a user's toggle.
  update();

  // The active property changes for a click, for the keyboard and for set_active() alike, which is
  // why updatePlatform() has to block this connection when it moves the switch itself.
  _switchChanged = _launch->property_active().signal_changed().connect(
      [this] { guarded([this] { spawn(_context.controller.setStartupEnabled(_launch->get_active())); }); });
  _controllerSubscription = _context.controller.addListener([this] { guarded([this] { update(); }); });
  // Language changes come from a source of their own, not from the controller, and need retext()
  // because update() leaves the fixed labels alone.
  _languageSubscription = AppLocalizations::languageChanges().listen(
      [this](const AppLocalizations&) { guarded([this] { retext(); }); });
  // The first idle, not the first frame: a window in the background never
  // draws, and the scan is wanted all the same.
  _openingIdle = Glib::signal_idle().connect([this] {
    guarded([this] { spawn(_context.controller.refreshEnvironmentWithUpdates()); });
    // Returning false removes the idle source, so the opening scan is started once per page.
    return false;
  });
}

SetupPage::~SetupPage() {
  // The lifetime ends first, so a flow still waiting for a dialog or an uninstall finds the page
  // gone when it resumes. The connections, the timer and the subscriptions go next because their
  // handlers hold this page, and the child widgets are destroyed only after this body, with the
  // base class.
  _life.dispose();
  _openingIdle.disconnect();
  _switchChanged.disconnect();
  _pulse.cancel();
  _controllerSubscription.cancel();
  _languageSubscription.cancel();
}

Gtk::Widget* SetupPage::buildCredentialPanel() {
  const auto texts = l10n();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  _keyTitle = plainLabel(texts.t("runtimeApiKey"));
  // Gets its handler in updateCredentials(), which takes it away again while the controller is
  // busy.
  _addKey = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = texts.t("addApiKey"), .icon = "add", .filled = true});
  column->pack_start(*makeTitleRow("key", *_keyTitle, _addKey), Gtk::PACK_SHRINK);
  _keyDetail = plainLabel(texts.t("runtimeApiKeyDetail"), {"hb-muted"});
  wrapText(*_keyDetail);
  column->pack_start(*_keyDetail, Gtk::PACK_SHRINK);
  column->pack_start(*makeDivider(), Gtk::PACK_SHRINK);
  // This panel and _rowBox stand in for each other: updateCredentials() shows the panel when there
  // are no rows and the box otherwise.
  _noKeys = Gtk::make_managed<EmptyPanel>(
      EmptyPanel::Fields{"key-off", texts.t("noRuntimeApiKey"), texts.t("runtimeApiKeyEmptyDetail")});
  column->pack_start(*_noKeys, Gtk::PACK_SHRINK);
  _rowBox = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column->pack_start(*_rowBox, Gtk::PACK_SHRINK);
  column->pack_start(*makeDivider(), Gtk::PACK_SHRINK);
  auto* links = Gtk::make_managed<WrapRow>(8);
  links->get_style_context()->add_class("hb-actions");
  // The two links do not depend on the controller's state, so they get their handlers here and
  // update() does not touch them.
  _runtimeKeys = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = texts.t("openAiRuntimeKeys"),
                              .icon = "key",
                              .onPressed = [this] { spawn(_context.controller.openRuntimeKeys()); },
                              .external = true});
  _tunnels = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = texts.t("manageOpenAiTunnels"),
                              .icon = "hub",
                              .onPressed = [this] { spawn(_context.controller.openTunnels()); },
                              .external = true});
  links->add(*_runtimeKeys);
  links->add(*_tunnels);
  for (auto* cell : links->get_children()) cell->set_can_focus(false);
  column->pack_start(*links, Gtk::PACK_SHRINK);
  auto* card = makeCard(*column);
  card->set_name("hb-credential-panel");
  return card;
}

Gtk::Widget* SetupPage::buildPlatformPanel() {
  const auto texts = l10n();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  _desktopTitle = plainLabel(texts.t("desktopBehavior"), {"hb-empty-title"});
  column->pack_start(*_desktopTitle, Gtk::PACK_SHRINK);

  auto* switchRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* switchTexts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  _launchTitle = plainLabel(texts.t("launchAtLogin"));
  _launchDetail = plainLabel(texts.t("launchAtLoginDetail"), {"hb-muted"});
  wrapText(*_launchDetail);
  switchTexts->pack_start(*_launchTitle, Gtk::PACK_SHRINK);
  switchTexts->pack_start(*_launchDetail, Gtk::PACK_SHRINK);
  switchTexts->set_hexpand(true);
  switchRow->pack_start(*switchTexts, Gtk::PACK_EXPAND_WIDGET);
  _launch = Gtk::make_managed<Gtk::Switch>();
  _launch->set_valign(Gtk::ALIGN_CENTER);
  // The visible title is a separate label that the switch does not know of, so the name has to be
  // set on the switch itself.
  _launch->get_accessible()->set_name(texts.t("launchAtLogin"));
  switchRow->pack_start(*_launch, Gtk::PACK_SHRINK);
  column->pack_start(*switchRow, Gtk::PACK_SHRINK);

  // title and detail are localization keys, not texts.
  struct Info {
    const char* glyph;
    const char* title;
    const char* detail;
  };
  for (const Info& info : {Info{"layers", "singleInstance", "singleInstanceDetail"},
                           Info{"notifications", "statusNotifications", "statusNotificationsDetail"}}) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    auto* icon = makeGlyph(info.glyph, false, 20);
    icon->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*icon, Gtk::PACK_SHRINK);
    auto* infoTexts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    auto* title = plainLabel(texts.t(info.title));
    auto* detail = plainLabel(texts.t(info.detail), {"hb-muted"});
    wrapText(*detail);
    infoTexts->pack_start(*title, Gtk::PACK_SHRINK);
    infoTexts->pack_start(*detail, Gtk::PACK_SHRINK);
    infoTexts->set_hexpand(true);
    row->pack_start(*infoTexts, Gtk::PACK_EXPAND_WIDGET);
    // The badge is fixed: it is not read from the controller and changes only with the language.
    auto* badge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{texts.t("enabled"), "check", false, {}});
    row->pack_start(*badge, Gtk::PACK_SHRINK);
    column->pack_start(*row, Gtk::PACK_SHRINK);
    // Keeps the labels with their keys so that retext() can look the texts up again. The keys
    // point to string literals and stay valid for the whole run.
    _infoRows.push_back(InfoRow{title, detail, badge, info.title, info.detail});
  }

  column->pack_start(*makeDivider(), Gtk::PACK_SHRINK);
  _idTitle = plainLabel(texts.t("installationId"));
  // Stays without a handler until updatePlatform() finds an installation id to copy.
  _copyId = Gtk::make_managed<AppActionButton>(AppActionButton::Fields{.label = texts.t("copy"), .icon = "copy"});
  column->pack_start(*makeTitleRow("fingerprint", *_idTitle, _copyId), Gtk::PACK_SHRINK);
  _idDetail = plainLabel(texts.t("installationIdDetail"), {"hb-muted"});
  wrapText(*_idDetail);
  column->pack_start(*_idDetail, Gtk::PACK_SHRINK);
  auto* idBox = Gtk::make_managed<Gtk::Box>();
  idBox->get_style_context()->add_class("hb-id-box");
  _id = plainLabel("", {"hb-id-text"});
  wrapText(*_id);
  _id->set_selectable(true);
  // Set after set_selectable(), which would turn focus on again.
  _id->set_can_focus(false);
  idBox->pack_start(*_id, Gtk::PACK_EXPAND_WIDGET);
  column->pack_start(*idBox, Gtk::PACK_SHRINK);

  column->pack_start(*makeDivider(), Gtk::PACK_SHRINK);
  _dataTitle = plainLabel(texts.t("applicationData"));
  column->pack_start(*_dataTitle, Gtk::PACK_SHRINK);
  _dataDirectory = plainLabel("", {"hb-muted"});
  wrapText(*_dataDirectory);
  _dataDirectory->set_selectable(true);
  _dataDirectory->set_can_focus(false);
  column->pack_start(*_dataDirectory, Gtk::PACK_SHRINK);
  auto* card = makeCard(*column);
  card->set_name("hb-platform-panel");
  return card;
}

Gtk::Widget* SetupPage::buildUpdatePanel() {
  const auto texts = l10n();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  // Has to name the icon the glyph is made with, because updateUpdates() changes the glyph only
  // when the model's icon differs from this.
  _updateIcon = "update";
  _updateGlyph = makeGlyph(_updateIcon, false, 20);
  _updateGlyph->set_valign(Gtk::ALIGN_CENTER);
  top->pack_start(*_updateGlyph, Gtk::PACK_SHRINK);
  _updateTitle = plainLabel(texts.t("applicationUpdates"), {"hb-empty-title"});
  _updateTitle->set_hexpand(true);
  top->pack_start(*_updateTitle, Gtk::PACK_EXPAND_WIDGET);
  // A placeholder until the first update() writes the real phase.
  _updateBadge = Gtk::make_managed<StatusBadge>(StatusBadge::Fields{texts.t("idle"), "update", false, {}});
  top->pack_start(*_updateBadge, Gtk::PACK_SHRINK);
  column->pack_start(*top, Gtk::PACK_SHRINK);

  _updateMessage = plainLabel("");
  wrapText(*_updateMessage);
  column->pack_start(*_updateMessage, Gtk::PACK_SHRINK);
  _feed = plainLabel("", {"hb-muted"});
  wrapText(*_feed);
  _feed->set_selectable(true);
  _feed->set_can_focus(false);
  column->pack_start(*_feed, Gtk::PACK_SHRINK);
  _progress = Gtk::make_managed<Gtk::ProgressBar>();
  // A step is 8% of the bar's length, so at ten steps a second the block crosses it in about 1.3
  // seconds.
  _progress->set_pulse_step(0.08);
  column->pack_start(*_progress, Gtk::PACK_SHRINK);
  // The text is set once here because the model uses the same constant; later updates only show or
  // hide the label.
  _blocked = plainLabel(kUpdateApplyBlockedText, {"hb-tertiary-text"});
  wrapText(*_blocked);
  column->pack_start(*_blocked, Gtk::PACK_SHRINK);

  auto* buttons = Gtk::make_managed<WrapRow>(8);
  buttons->get_style_context()->add_class("hb-actions");
  // The three buttons start without handlers. updateUpdates() gives them out by phase and hides
  // the download and restart buttons when they are not offered.
  _checkNow = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = texts.t("checkNow"), .icon = "refresh"});
  _download = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = texts.t("downloadUpdate"), .icon = "download", .filled = true});
  _restart = Gtk::make_managed<AppActionButton>(
      AppActionButton::Fields{.label = texts.t("restartUpdate"), .icon = "restart", .filled = true});
  buttons->add(*_checkNow);
  buttons->add(*_download);
  buttons->add(*_restart);
  for (auto* cell : buttons->get_children()) cell->set_can_focus(false);
  column->pack_start(*buttons, Gtk::PACK_SHRINK);
  _policy = plainLabel("", {"hb-muted"});
  wrapText(*_policy);
  column->pack_start(*_policy, Gtk::PACK_SHRINK);
  auto* card = makeCard(*column);
  card->set_name("hb-update-panel");
  return card;
}

std::vector<SetupPage::CredentialRow*> SetupPage::credentialRows() const {
  std::vector<CredentialRow*> rows;
  // An id in _rowOrder must have its row in _rows, since at() throws for a missing one.
  // updateCredentials() replaces both in the same pass.
  for (const auto& id : _rowOrder) rows.push_back(_rows.at(id));
  return rows;
}

void SetupPage::update() {
  // Read once and handed down, so the parts of the page agree on whether an operation runs.
  const bool busy = _context.controller.busy();
  // The whole set of fields is passed each time, with an empty handler while busy. The empty
  // function is spelled out because both sides of the conditional need a common type.
  _rescan->update(AppActionButton::Fields{
      .label = l10n().t("rescan"),
      .icon = "refresh",
      .onPressed = busy ? std::function<void()>() : [this] { spawn(_context.controller.refreshAll()); },
      .filled = true});
  for (auto* card : _tools) card->update(busy);
  updateCredentials(busy);
  updatePlatform(busy);
  updateUpdates(busy);
}

// Brings the rows in line with the controller's list while reusing the widgets. Rows still wanted
// move from _rows to kept, and whatever remains in _rows afterwards is removed. With rows a and b
// and a new list of b and c, b moves over, c is built and a is left for removal.
void SetupPage::updateCredentials(bool busy, bool force) {
  const auto texts = l10n();
  AppActionButton::Fields add{.label = texts.t("addApiKey"), .icon = "add", .filled = true};
  if (!busy) {
    add.onPressed = [this] {
      // The credential dialog comes with a later change; until then the
      // page is built without one.
      if (_options.showCredentialDialog) _options.showCredentialDialog(_context);
    };
  }
  _addKey->update(std::move(add));

  const auto& credentials = _context.controller.credentials();
  std::vector<std::string> order;
  order.reserve(credentials.size());
  std::map<std::string, CredentialRow*> kept;
  for (const auto& credential : credentials) {
    // For a repeated id the first credential in the list wins.
    if (kept.count(credential.id())) continue;  // one row per id
    CredentialRow* row = nullptr;
    auto it = _rows.find(credential.id());
    // A row is reused only if its source is unchanged, because its icon and its badge or delete
    // button depend on that. Otherwise the old row stays in _rows for the removal below and a new
    // one takes over its id.
    if (it != _rows.end() && it->second->credential().fromEnvironment() == credential.fromEnvironment()) {
      row = it->second;
      _rows.erase(it);
      row->update(credential, busy, force);
    } else {
      row = Gtk::make_managed<CredentialRow>(*this, credential);
      // The constructor does not know of busy, so this disables the delete button of a row that
      // appears while an operation runs.
      row->update(credential, busy);
      _rowBox->pack_start(*row, Gtk::PACK_SHRINK);
    }
    kept[credential.id()] = row;
    order.push_back(credential.id());
  }
  // What is left here has no credential in the list any more, or one that was given a new row
  // above.
  for (auto& [id, row] : _rows) {
    _rowBox->remove(*row);
    delete row;
  }
  _rows = std::move(kept);
  if (order != _rowOrder) {
    for (std::size_t i = 0; i < order.size(); ++i) _rowBox->reorder_child(*_rows.at(order[i]), static_cast<int>(i));
    _rowOrder = std::move(order);
  }
  // The empty panel's texts depend only on the language, so an ordinary update leaves them alone.
  if (force) {
    _noKeys->update(EmptyPanel::Fields{"key-off", texts.t("noRuntimeApiKey"), texts.t("runtimeApiKeyEmptyDetail")});
  }
  // Follows the replacement of _rows, so it judges the new rows and not the old ones.
  setPresent(*_noKeys, _rows.empty());
  setPresent(*_rowBox, !_rows.empty());
}

void SetupPage::updatePlatform(bool busy) {
  const auto& controller = _context.controller;
  bool on = controller.launchAtLoginEnabled();
  // Compares with the controller's value and not the last click, so a toggle the controller did
  // not take over is turned back by the next update.
  if (_launch->get_active() != on) {
    // The value read back, not a user's toggle: no call.
    _switchChanged.block();
    // Blocked around this call because it fires the same signal as a click and would start another
    // setStartupEnabled().
    _launch->set_active(on);
    _switchChanged.unblock();
  }
  setSensitive(*_launch, !busy);

  // An id of nothing but spaces counts as none: the label then says it is being calculated and the
  // copy button has no handler.
  std::string id = text::trim(controller.installationId());
  AppActionButton::Fields copy{.label = l10n().t("copy"), .icon = "copy"};
  if (!id.empty()) copy.onPressed = [this] { copyInstallationId(); };
  _copyId->update(std::move(copy));
  setPlain(*_id, id.empty() ? l10n().t("calculating") : id);

  const auto& snapshot = controller.snapshot();
  // A dash stands in for the directory until the controller has a snapshot.
  setPlain(*_dataDirectory, snapshot ? snapshot->dataDirectory() : "\u2014");
}

void SetupPage::updateUpdates(bool busy) {
  const auto& controller = _context.controller;
  const bool blocked = controller.updateApplyBlocked();
  UpdatePanelModel model = updatePanelModel(controller.updateStatus(), busy, blocked, controller.appVersion());
  const auto texts = l10n();
  // The glyph is exchanged only when the icon's name changes, which keeps repeated notifications
  // of the same phase from loading it again.
  if (model.icon != _updateIcon) {
    _updateGlyph->set_from_icon_name(glyphIconName(model.icon), Gtk::ICON_SIZE_BUTTON);
    _updateIcon = model.icon;
  }
  _updateBadge->update(StatusBadge::Fields{texts.t(model.labelKey), model.icon, model.highlighted, {}});
  setPlain(*_updateMessage, model.message);
  setPlain(*_feed, model.feedLine);
  setPresent(*_progress, model.progress);
  // Only the visibility follows the model, as the label already holds the text.
  setPresent(*_blocked, !model.blockedLine.empty());

  AppActionButton::Fields check{.label = texts.t("checkNow"), .icon = "refresh"};
  if (model.checkNowEnabled) check.onPressed = [this] { spawn(_context.controller.checkForUpdates(false)); };
  _checkNow->update(std::move(check));
  AppActionButton::Fields download{.label = texts.t("downloadUpdate"), .icon = "download", .filled = true};
  if (model.downloadEnabled) download.onPressed = [this] { spawn(_context.controller.downloadUpdate()); };
  _download->update(std::move(download));
  setPresent(*_download, model.downloadShown);
  AppActionButton::Fields restart{
      .label = texts.t("restartUpdate"), .icon = "restart", .filled = true, .tooltip = model.restartTooltip};
  if (model.restartEnabled) restart.onPressed = [this] { spawn(_context.controller.applyReadyUpdate()); };
  _restart->update(std::move(restart));
  setPresent(*_restart, model.restartShown);
  setPlain(*_policy, model.policy);
  // Comes after the progress bar's visibility is set above, because the pulse depends on it.
  updatePulse();
}

// Runs the timer only while the bar is wanted and the page is on screen, so a hidden page does not
// wake up ten times a second. Called after each update and whenever the page is mapped.
void SetupPage::updatePulse() {
  // The bar's visible flag stays set on a page that is not shown, so the page's mapped state has
  // to be tested as well.
  bool wanted = _progress->get_visible() && get_mapped();
  // A timer already in the wanted state is left alone. Restarting it on each notification would
  // put off the next step, and frequent download progress could then stall the animation.
  if (wanted == _pulse.pending()) return;
  if (wanted) {
    _pulse.startPeriodic(kPulseMs, [this] { guarded([this] { _progress->pulse(); }); });
  } else {
    _pulse.cancel();
  }
}

void SetupPage::on_map() {
  // The base class goes first, since get_mapped() turns true only there and updatePulse() would
  // otherwise not start the timer.
  Gtk::ScrolledWindow::on_map();
  guarded([this] { updatePulse(); });
}

void SetupPage::on_unmap() {
  // Cancelled directly and not through updatePulse(), which would still find the page mapped at
  // this point and leave the timer running.
  _pulse.cancel();
  Gtk::ScrolledWindow::on_unmap();
}

// Rewrites the texts that update() does not touch, then runs update() for the rest. The layout and
// the widgets stay as they are.
void SetupPage::retext() {
  const auto texts = l10n();
  _header->update(SectionHeader::Fields{texts.t("environmentAi"), texts.t("environmentAiSubtitle"), {_rescan}});
  setPlain(*_keyTitle, texts.t("runtimeApiKey"));
  setPlain(*_keyDetail, texts.t("runtimeApiKeyDetail"));
  // update() takes the full set of fields, so the handler is passed again along with the new
  // label; left out, the link would lose it.
  _runtimeKeys->update(AppActionButton::Fields{.label = texts.t("openAiRuntimeKeys"),
                                               .icon = "key",
                                               .onPressed = [this] { spawn(_context.controller.openRuntimeKeys()); },
                                               .external = true});
  _tunnels->update(AppActionButton::Fields{.label = texts.t("manageOpenAiTunnels"),
                                           .icon = "hub",
                                           .onPressed = [this] { spawn(_context.controller.openTunnels()); },
                                           .external = true});
  setPlain(*_desktopTitle, texts.t("desktopBehavior"));
  setPlain(*_launchTitle, texts.t("launchAtLogin"));
  setPlain(*_launchDetail, texts.t("launchAtLoginDetail"));
  _launch->get_accessible()->set_name(texts.t("launchAtLogin"));
  for (auto& row : _infoRows) {
    setPlain(*row.title, texts.t(row.titleKey));
    setPlain(*row.detail, texts.t(row.detailKey));
    row.badge->update(StatusBadge::Fields{texts.t("enabled"), "check", false, {}});
  }
  setPlain(*_idTitle, texts.t("installationId"));
  setPlain(*_idDetail, texts.t("installationIdDetail"));
  setPlain(*_dataTitle, texts.t("applicationData"));
  setPlain(*_updateTitle, texts.t("applicationUpdates"));
  // Renews the texts that depend on state, among them the tool cards, whose models now differ from
  // the stored ones.
  update();
  // update() has just skipped the credential rows whose data is unchanged, so they are run again
  // with force to take the new language.
  updateCredentials(_context.controller.busy(), true);
}

// --- Actions -----------------------------------------------------------------

void SetupPage::runTool(SetupTool tool) {
  auto& controller = _context.controller;
  // Installing and updating are one call on the controller, so the tool is all that is needed
  // here, whichever label the button shows.
  switch (tool) {
    case SetupTool::uv:
      spawn(controller.installOrUpdateUv());
      break;
    case SetupTool::serena:
      spawn(controller.installOrUpdateSerena());
      break;
    case SetupTool::tunnelClient:
      spawn(controller.installOrUpdateTunnelClient());
      break;
  }
}

void SetupPage::openLink(SetupTool tool) {
  // A failed link is logged by spawn's sink; the page shows no errors.
  auto& controller = _context.controller;
  switch (tool) {
    case SetupTool::uv:
      spawn(controller.openUvDocs());
      break;
    case SetupTool::serena:
      spawn(controller.openSerenaDocs());
      break;
    case SetupTool::tunnelClient:
      spawn(controller.openTunnelClientWebsite());
      break;
  }
}

// The flow gets a lifetime next to the page pointer, so it can tell after a wait whether that
// pointer may still be used.
void SetupPage::confirmUninstall(SetupTool tool) { spawn(runUninstallFlow(this, _life.lifetime(), tool)); }

void SetupPage::confirmDelete(const RuntimeCredential& credential) {
  // The flow takes its own copy of the credential here, so this reference does not have to outlive
  // the call.
  spawn(runDeleteFlow(this, _life.lifetime(), credential));
}

void SetupPage::copyText(const std::string& text) {
  // Uses the clipboard of explicit copy and paste, not the selection that a middle click pastes.
  Gtk::Clipboard::get_for_display(get_display(), GDK_SELECTION_CLIPBOARD)->set_text(text);
}

void SetupPage::copyInstallationId() {
  // Read again at the time of the click, as the id may have changed since the button was enabled.
  std::string id = text::trim(_context.controller.installationId());
  if (id.empty()) return;
  copyText(id);
  _context.snackBar.hide();
  _context.snackBar.show(l10n().t("installationIdCopied"));
}

// Opens a dialog with two buttons and returns it so that the caller can await its result, which is
// false after cancel and true after confirm. tonal adds a delete glyph and picks the softer button
// style.
std::shared_ptr<Dialog> SetupPage::openConfirm(const std::string& title, const std::string& detail,
                                               const std::string& confirmLabel, bool tonal) {
  const auto texts = l10n();
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  content->set_name("hb-confirm");
  auto* heading = plainLabel(title, {"hb-empty-title"});
  wrapText(*heading);
  content->pack_start(*heading, Gtk::PACK_SHRINK);
  auto* body = plainLabel(detail);
  wrapText(*body);
  // Limits the natural width to about 56 characters, so a long detail wraps instead of widening
  // the dialog.
  body->set_max_width_chars(56);
  content->pack_start(*body, Gtk::PACK_SHRINK);
  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  actions->set_halign(Gtk::ALIGN_END);
  auto* cancel = Gtk::make_managed<Gtk::Button>(texts.t("cancel"));
  cancel->get_style_context()->add_class("hb-flat");
  cancel->set_name("hb-confirm-cancel");
  auto* confirm = Gtk::make_managed<Gtk::Button>();
  confirm->set_name("hb-confirm-ok");
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  if (tonal) inner->pack_start(*makeGlyph("delete", false, 18), Gtk::PACK_SHRINK);
  inner->pack_start(*plainLabel(confirmLabel), Gtk::PACK_SHRINK);
  confirm->add(*inner);
  // The button's content is a box and not a plain label, so its name is given explicitly.
  confirm->get_accessible()->set_name(confirmLabel);
  confirm->get_style_context()->add_class(tonal ? "hb-tonal" : "hb-filled");
  actions->pack_start(*cancel, Gtk::PACK_SHRINK);
  actions->pack_start(*confirm, Gtk::PACK_SHRINK);
  content->pack_start(*actions, Gtk::PACK_SHRINK);
  content->show_all();
  auto dialog = _context.dialogs.open(*content);
  // The content holds the buttons and the buttons hold these handlers. A strong pointer in them
  // could keep the dialog alive through its own content, so they hold a weak one and do nothing
  // once it is gone.
  std::weak_ptr<Dialog> weak = dialog;
  cancel->signal_clicked().connect([weak] {
    if (auto d = weak.lock()) d->close(false);
  });
  confirm->signal_clicked().connect([weak] {
    if (auto d = weak.lock()) d->close(true);
  });
  // Done after opening, since a widget can take the focus only once it is in a window. Enter then
  // answers with confirm.
  confirm->grab_focus();
  return dialog;
}

void SetupPage::showUninstallReport(const ToolUninstallReport& report) {
  const auto texts = l10n();
  const bool ok = report.succeeded();
  const char* accent = ok ? "hb-accent-primary" : "hb-accent-error";

  // The content is at most kReportMaxWidth x kReportMaxHeight, and never
  // larger than the window around it leaves room for.
  constexpr int kSurfaceFrame = 2 * (24 + 1);  // the dialog's padding and border
  constexpr int kWindowMargin = 2 * 24;
  // These limits stand if the page is not inside a window whose size could be measured.
  int contentWidth = kReportMaxWidth, contentHeight = kReportMaxHeight;
  // For a widget outside any window get_toplevel() returns its topmost ancestor, so the result has
  // to be checked for being a real window.
  if (auto* top = get_toplevel(); top && top->get_is_toplevel()) {
    // The margins and the frame take 48 + 50 = 98 pixels: a window 500 wide leaves 402, and one
    // 250 wide leaves 152, which is raised to 200. std::clamp needs its lower bound not to exceed
    // the upper, so kReportMaxWidth must stay at 200 or more and kReportMaxHeight at 160 or more.
    contentWidth = std::clamp(top->get_allocated_width() - kWindowMargin - kSurfaceFrame, 200, kReportMaxWidth);
    contentHeight = std::clamp(top->get_allocated_height() - kWindowMargin - kSurfaceFrame, 160, kReportMaxHeight);
  }

  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 14);
  content->set_name("hb-uninstall-report");
  // The parts above the step list have a box of their own, so their joint height can be measured
  // in one call below.
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 14);
  auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  auto* glyph = makeGlyph(ok ? "check-circle" : "error", false, 24);
  glyph->get_style_context()->add_class(accent);
  titleRow->pack_start(*glyph, Gtk::PACK_SHRINK);
  auto* title = plainLabel(texts.t("uninstallResultTitle", {{"tool", report.tool()}}), {"hb-empty-title"});
  wrapText(*title);
  titleRow->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
  head->pack_start(*titleRow, Gtk::PACK_SHRINK);

  auto* outcome = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  outcome->set_name("hb-report-outcome");
  outcome->get_style_context()->add_class(ok ? "hb-tint-primary" : "hb-tint-error");
  outcome->get_style_context()->add_class("hb-report-box");
  auto* outcomeText = plainLabel(texts.t(ok ? "uninstallResultCompleted" : "uninstallResultFailed"),
                                 {accent, "hb-empty-title"});
  outcome->pack_start(*outcomeText, Gtk::PACK_SHRINK);
  auto* message = plainLabel(report.message());
  wrapText(*message);
  message->set_selectable(true);
  message->set_can_focus(false);
  outcome->pack_start(*message, Gtk::PACK_SHRINK);
  head->pack_start(*outcome, Gtk::PACK_SHRINK);

  // Stays null for a report without steps; the heading, the list and the height calculation are
  // then all left out.
  parts::CappedScroller* list = nullptr;
  if (!report.details().empty()) {
    head->pack_start(*plainLabel(texts.t("uninstallResultSteps"), {"hb-empty-title"}), Gtk::PACK_SHRINK);
    auto* lines = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    lines->set_name("hb-report-steps");
    int number = 1;
    for (const auto& detail : report.details()) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto* index = plainLabel(std::to_string(number++) + ".", {"hb-muted", "hb-tnum"});
      // Keeps the number beside the first line of a step that wraps.
      index->set_valign(Gtk::ALIGN_START);
      row->pack_start(*index, Gtk::PACK_SHRINK);
      auto* line = plainLabel(detail);
      wrapText(*line);
      line->set_selectable(true);
      line->set_can_focus(false);
      row->pack_start(*line, Gtk::PACK_EXPAND_WIDGET);
      lines->pack_start(*row, Gtk::PACK_SHRINK);
    }
    list = Gtk::make_managed<parts::CappedScroller>();
    list->set_name("hb-report-list");
    // With no horizontal scrolling the steps wrap to the dialog's width, and only a long list
    // scrolls, vertically.
    list->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    list->add(*lines);
  }
  content->pack_start(*head, Gtk::PACK_SHRINK);
  if (list) content->pack_start(*list, Gtk::PACK_EXPAND_WIDGET);

  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  actions->set_halign(Gtk::ALIGN_END);
  auto* copy = Gtk::make_managed<Gtk::Button>();
  copy->set_name("hb-report-copy");
  auto* copyInner = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  copyInner->pack_start(*makeGlyph("copy", false, 18), Gtk::PACK_SHRINK);
  copyInner->pack_start(*plainLabel(texts.t("copy")), Gtk::PACK_SHRINK);
  copy->add(*copyInner);
  copy->get_accessible()->set_name(texts.t("copy"));
  copy->get_style_context()->add_class("hb-flat");
  auto* close = Gtk::make_managed<Gtk::Button>(texts.t("close"));
  close->set_name("hb-report-close");
  close->get_style_context()->add_class("hb-filled");
  actions->pack_start(*copy, Gtk::PACK_SHRINK);
  actions->pack_start(*close, Gtk::PACK_SHRINK);
  content->pack_start(*actions, Gtk::PACK_SHRINK);
  // Has to come before the measuring below, because hidden widgets ask for no height.
  content->show_all();

  // The step list takes the height its rows need (they wrap) up to what the
  // header, the actions and the spacing leave of the height limit.
  if (list) {
    int headMin = 0, headNat = 0, actMin = 0, actNat = 0;
    head->get_preferred_height_for_width(contentWidth, headMin, headNat);
    actions->get_preferred_height_for_width(contentWidth, actMin, actNat);
    // Two gaps separate the three parts, 2 x 14 = 28 pixels. With a limit of 500, a header of 150
    // and actions of 40, the list may take 500 - 150 - 40 - 28 = 282. If the header leaves too
    // little or even a negative rest, the list still gets 60 and the content exceeds the limit.
    list->setCap(std::max(60, contentHeight - headNat - actNat - 2 * content->get_spacing()));
  }

  auto dialog = _context.dialogs.open(*content,
                                      DialogHost::Options{.dismissible = true, .width = contentWidth + kSurfaceFrame});
  std::weak_ptr<Dialog> weak = dialog;
  // The copy handler gets the snack bar, the display and the text themselves instead of the page,
  // so it does not depend on the page still being there while the dialog is open.
  SnackBar* snackBar = &_context.snackBar;
  Glib::RefPtr<Gdk::Display> display = get_display();
  std::string copied = report.copyText();
  copy->signal_clicked().connect([weak, snackBar, display, copied] {
    guarded([&] {
      Gtk::Clipboard::get_for_display(display, GDK_SELECTION_CLIPBOARD)->set_text(copied);
      auto d = weak.lock();
      // The text is copied in either case, but the message appears only while the dialog is still
      // open. Copying does not close it.
      if (d && d->isOpen()) snackBar->show(l10n().t("uninstallDetailsCopied"));
    });
  });
  close->signal_clicked().connect([weak] {
    // Closes without an answer, as no flow waits for the result of this dialog.
    if (auto d = weak.lock()) d->close();
  });
  close->grab_focus();
}

}  // namespace harbright
