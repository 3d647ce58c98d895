/*
 * Exercises the dialogs for credentials, profile files, profile settings, command output, required
 * tools and new projects on an offscreen stage. Tests of single dialogs press their buttons,
 * answer the fake controller's pending calls and check what was sent and whether the dialog
 * closed. Later tests run several dialogs through one table to check size, accessibility,
 * scrolling and looks. The task that opened a dialog is kept in a variable while the dialog is in
 * use, and its being done shows that the dialog has closed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/accessible_texts.h"
#include "support/dialog_stage.h"
#include "support/loop.h"
#include "support/project_fixtures.h"
#include "widgets/credential_dialog.h"
#include "widgets/new_mcp_project_dialog.h"
#include "widgets/output_dialog.h"
#include "widgets/profile_config_dialog.h"
#include "widgets/profile_yaml_dialog.h"
#include "widgets/required_tools_dialog.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Texts = std::vector<std::string>;

// The health address appears both in the text and in its own field, and the two agree by default.
// A blank URL puts the configuration dialog into command mode.
TunnelProfile profileOf(std::string name, std::string url, std::string projectPath = "/work/alpha",
                        std::string yaml = "name: alpha\nhealth: 127.0.0.1:9100\n") {
  TunnelProfile::Fields fields;
  fields.name = std::move(name);
  fields.path = "/home/user/.config/tunnel-client/profiles/alpha.yaml";
  fields.rawYaml = std::move(yaml);
  fields.healthAddress = "127.0.0.1:9100";
  fields.command = "serena start-mcp-server --transport stdio";
  fields.mcpServerUrl = std::move(url);
  fields.projectPath = std::move(projectPath);
  return TunnelProfile(fields);
}

// Stands for what the application last read from disk; the YAML editor compares its opening text
// with it.
ManagerSnapshot snapshotWith(std::vector<TunnelProfile> profiles) {
  ManagerSnapshot::Fields fields;
  fields.tunnelProfiles = std::move(profiles);
  return ManagerSnapshot(std::move(fields));
}

// Leaving out the latest version makes the dialog show "Latest stable" as the target.
ToolStatus tool(std::string name, bool installed, std::string latest = "") {
  return ToolStatus(ToolStatus::Fields{std::move(name), installed, "", "", std::move(latest), false, "", ""});
}

EnvironmentStatus environment(bool uv, bool serena, bool tunnel, std::string tunnelLatest = "") {
  return EnvironmentStatus(EnvironmentStatus::Fields{tool("uv", uv, "0.5.1"), tool("Serena", serena),
                                                     tool("tunnel-client", tunnel, std::move(tunnelLatest)), false, 0,
                                                     ""});
}

// --- Credential dialog ------------------------------------------------------

TEST(CredentialDialogTest, AliasFocusedKeyMaskedAndIncompleteFormsRefusedSilently) {
  test::DialogStage ui;
  auto shown = showCredentialDialog(ui.context());
  auto* form = ui.top<CredentialForm>();
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->aliasEntry().is_focus());
  EXPECT_EQ(form->platformCombo().get_active_id(), "OpenAI");
  EXPECT_FALSE(form->otherRow().get_visible());
  Gtk::Entry& key = form->keyEntry();
  EXPECT_FALSE(key.get_visibility());
  EXPECT_EQ(key.get_invisible_char(), gunichar{0x2022});
  EXPECT_EQ(key.get_input_purpose(), Gtk::INPUT_PURPOSE_PASSWORD);
  // Hints are a set of bits, so this one is picked out before it is compared; other hints may be
  // set beside it.
  EXPECT_TRUE((key.get_input_hints() & Gtk::INPUT_HINT_NO_SPELLCHECK) == Gtk::INPUT_HINT_NO_SPELLCHECK);

  // "Other": its name field shows and takes the focus.
  form->platformCombo().set_active_id("Other");
  EXPECT_TRUE(form->otherRow().get_visible());
  EXPECT_TRUE(form->otherEntry().is_focus());
  struct Case {
    const char *other, *alias, *key;
  };
  // Each case leaves a different field blank and fills the other two, so a refusal can have just
  // one reason.
  for (const Case& c : {Case{"  ", "Team", "sk-1"}, Case{"Mistral", "   ", "sk-1"}, Case{"Mistral", "Team", " "}}) {
    form->otherEntry().set_text(c.other);
    form->aliasEntry().set_text(c.alias);
    key.set_text(c.key);
    form->saveButton().clicked();
    test::pump(5);
    // Refused without a call and with the dialog still open, so the user can go on filling it in.
    EXPECT_EQ(ui.controller.callCount("saveCredential"), 0u) << c.other << "|" << c.alias;
    EXPECT_TRUE(ui.dialogs().anyOpen());
  }

  form->otherEntry().set_text(" Mistral ");
  form->aliasEntry().set_text(" Team ");
  key.set_text("sk-secret-123");
  form->saveButton().clicked();
  // The first save is still pending here. The button stays enabled, so a flag in the form has to
  // stop the second one.
  form->saveButton().clicked();  // a second press saves nothing more
  test::pump(5);
  ASSERT_EQ(ui.controller.callCount("saveCredential"), 1u);
  EXPECT_EQ(ui.controller.lastDetail("saveCredential"), " Team |Mistral");  // alias as typed, platform trimmed
  // The key must not turn up in the recorded detail of a call, where a log or a failure message
  // could print it.
  for (const auto& call : ui.controller.calls) EXPECT_EQ(call.detail.find("sk-secret"), std::string::npos);
  EXPECT_TRUE(form->saveButton().get_sensitive());  // always enabled; the flag refuses the press
  // The save ends in an error, and the dialog is expected to close just as it would after a
  // success.
  ASSERT_TRUE(ui.controller.fail("saveCredential", test::FakeAppController::failure("keyring locked")));
  test::pump(10);
  EXPECT_TRUE(shown.done());  // closed whatever the outcome
}

// The key should not stay in a widget longer than it is needed. The form is hidden and not
// destroyed here, so its field can still be read afterwards.
TEST(CredentialDialogTest, TheKeyLeavesItsFieldWhenTheFormGoes) {
  test::DialogStage ui;
  auto shown = showCredentialDialog(ui.context());
  auto* form = ui.top<CredentialForm>();
  ASSERT_NE(form, nullptr);
  form->keyEntry().set_text("sk-secret-123");
  ui.stage->capture();
  form->hide();  // what closing does first
  EXPECT_EQ(form->keyEntry().get_text(), "");
  // What an assistive tool reads of the key field is its title.
  EXPECT_EQ(form->keyEntry().get_accessible()->get_name(), "Runtime API Key");
}

// --- Profile YAML editor ---------------------------------------------------

TEST(ProfileYamlDialogTest, SavesTheTextAsEditedAndKeepsItOnAFailure) {
  // A save that fails must not cost the user the text, so the editor stays open and a second
  // attempt follows on the same dialog.
  test::DialogStage ui;
  TunnelProfile profile = profileOf("alpha", "");
  auto shown = showProfileYamlDialog(ui.context(), profile);
  auto* editor = ui.top<ProfileYamlEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->title().get_text(), "Edit YAML \u00b7 alpha");
  EXPECT_EQ(editor->text(), profile.rawYaml());
  EXPECT_TRUE(editor->textView().get_monospace());
  EXPECT_TRUE(editor->textView().get_editable());

  // Opening the file in another program is a side step: it neither closes this editor nor saves.
  editor->openExternalButton().clicked();
  EXPECT_EQ(ui.controller.callCount("openProfileFile"), 1u);
  EXPECT_TRUE(ui.dialogs().anyOpen());

  // The blanks at the end and the missing final line break are deliberate: the text has to be sent
  // exactly as it stands, without being tidied.
  editor->textView().get_buffer()->set_text("name: alpha\nhealth: 127.0.0.1:9200\n  ");
  editor->saveButton().clicked();
  // Pressed again while the first save is pending; one call is expected.
  editor->saveButton().clicked();
  test::pump(5);
  ASSERT_EQ(ui.controller.callCount("saveProfileYaml"), 1u);
  EXPECT_EQ(ui.controller.lastDetail("saveProfileYaml"), "alpha|name: alpha\nhealth: 127.0.0.1:9200\n  ");
  // The controller's status supplies the message shown, so it is set before the save is answered.
  ui.controller.status = "Profile YAML is invalid: line 2";
  ASSERT_TRUE(ui.controller.complete("saveProfileYaml", false));
  test::pump(10);
  EXPECT_TRUE(ui.dialogs().anyOpen());
  EXPECT_TRUE(ui.root->snackBar().visible());
  EXPECT_EQ(ui.root->snackBar().text(), "Profile YAML is invalid: line 2");
  // Drawn above the dialog and its scrim, in its own undimmed colour.
  ui.stage->capture();
  const ThemeColor bar = ui.context().theme.palette().inverseSurface;
  // A point near the bar's corner, away from its text. If the bar lay under the scrim, this pixel
  // would be darker than the palette's colour.
  EXPECT_EQ(ui.stage->pixelIn(ui.root->snackBar().widget(), 8, 4), (test::Rgb{bar.r, bar.g, bar.b}));
  EXPECT_EQ(editor->text(), "name: alpha\nhealth: 127.0.0.1:9200\n  ");

  // The failed answer has freed the editor for another save, and this time the success closes it.
  editor->saveButton().clicked();
  ASSERT_TRUE(ui.controller.complete("saveProfileYaml", true));
  test::pump(10);
  EXPECT_TRUE(shown.done());
}

// Covers the cases in which saving would destroy something: a file changed by someone else, and a
// text that cannot be shown exactly as it is stored.
TEST(ProfileYamlDialogTest, AFileChangedSinceOpeningIsNotOverwrittenAndANulOpensReadOnly) {
  test::DialogStage ui;
  TunnelProfile profile = profileOf("alpha", "");
  auto shown = showProfileYamlDialog(ui.context(), profile);
  auto* editor = ui.top<ProfileYamlEditor>();
  ASSERT_NE(editor, nullptr);
  // The stored text now differs from the one the editor opened with, while the profile's name is
  // the same.
  ui.controller.snap = snapshotWith({profileOf("alpha", "", "/work/alpha", "name: alpha\nchanged: elsewhere\n")});
  editor->saveButton().clicked();
  test::pump(5);
  EXPECT_EQ(ui.controller.callCount("saveProfileYaml"), 0u);
  EXPECT_EQ(ui.root->snackBar().text(),
            "The profile file changed since this editor opened. Close the editor and open it again to edit the "
            "current file.");
  EXPECT_TRUE(ui.dialogs().anyOpen());
  // The same text as opened saves.
  ui.controller.snap = snapshotWith({profile});
  editor->saveButton().clicked();
  // The refusal is not lasting: once the stored text matches the opening one again, the same
  // button saves.
  EXPECT_EQ(ui.controller.callCount("saveProfileYaml"), 1u);
  ui.dialogs().closeAll();

  // The length is given because the text holds a zero byte, at which a plain literal would end:
  // five bytes before it, the byte itself and five after it make 11.
  auto binary = showProfileYamlDialog(ui.context(), profileOf("beta", "", "", std::string("a: 1\n\0b: 2\n", 11)));
  auto* readOnly = ui.top<ProfileYamlEditor>();
  ASSERT_NE(readOnly, nullptr);
  EXPECT_TRUE(readOnly->readOnly());
  EXPECT_FALSE(readOnly->textView().get_editable());
  EXPECT_FALSE(readOnly->saveButton().get_sensitive());
  // The zero byte is left out of what is shown. Saving this text would drop it from the file,
  // which is why the editor is read-only.
  EXPECT_EQ(readOnly->text(), "a: 1\nb: 2\n");
  ui.dialogs().closeAll();

  // Bytes that are not UTF-8 are shown decoded leniently, and not saved.
  auto latin1 = showProfileYamlDialog(ui.context(), profileOf("gamma", "", "", std::string("name: caf\xe9\n")));
  auto* lenient = ui.top<ProfileYamlEditor>();
  ASSERT_NE(lenient, nullptr);
  EXPECT_TRUE(lenient->readOnly());
  EXPECT_FALSE(lenient->saveButton().get_sensitive());
  // The single byte that is not valid UTF-8 becomes one replacement character, so the shown text
  // is no longer the file's.
  EXPECT_EQ(lenient->text(), "name: caf\uFFFD\n");
  // The press is emitted although the button is insensitive, so the editor itself must refuse it
  // as well.
  lenient->saveButton().clicked();
  test::pump(5);
  EXPECT_EQ(ui.controller.callCount("saveProfileYaml"), 1u) << "only the earlier save";
}

// --- Profile configuration -------------------------------------------------

TEST(ProfileConfigDialogTest, UrlModePassesTheProfilesCommandAndTheTickedRestart) {
  // A profile with a server URL is edited through a URL field and has no command view; the command
  // it already had must still be passed on.
  test::DialogStage ui;
  TunnelProfile profile = profileOf("alpha", "http://127.0.0.1:4100/mcp");
  auto shown = showProfileConfigDialog(ui.context(), profile);
  auto* editor = ui.top<ProfileConfigEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->title().get_text(), "Profile configuration \u00b7 alpha");
  EXPECT_TRUE(editor->urlMode());
  ASSERT_NE(editor->urlEntry(), nullptr);
  EXPECT_EQ(editor->commandView(), nullptr);
  EXPECT_EQ(editor->urlEntry()->get_text(), "http://127.0.0.1:4100/mcp");
  EXPECT_EQ(editor->pathEntry().get_text(), "/work/alpha");
  EXPECT_EQ(editor->selectedCredentialId(), "env");  // no linked project: the first key
  EXPECT_EQ(editor->saveButton().get_label(), "Save");
  editor->restartCheck().set_active(true);
  // The label follows the tick, so the button tells beforehand that the change will also be
  // applied at once.
  EXPECT_EQ(editor->saveButton().get_label(), "Save & Apply");

  // The blanks are there to show that the dialog passes the fields on as typed and leaves trimming
  // to the controller.
  editor->nameEntry().set_text(" alpha-2 ");
  editor->urlEntry()->set_text("http://127.0.0.1:4200/mcp ");
  editor->healthEntry().set_text("127.0.0.1:9300");
  editor->credentialCombo().set_active_id("c-2");
  editor->saveButton().clicked();
  // The second press comes while the first save is pending and must not start another.
  editor->saveButton().clicked();
  test::pump(5);
  ASSERT_EQ(ui.controller.callCount("saveProfileConfiguration"), 1u);
  // A reference into the controller's record; the check above makes sure that there is one before
  // it is followed.
  const auto& call = *ui.controller.lastProfileConfiguration;
  EXPECT_TRUE(call.applyNow);
  EXPECT_EQ(call.credentialId, "c-2");
  EXPECT_EQ(call.edit.profileName, " alpha-2 ");  // exactly as it stands
  EXPECT_EQ(call.edit.mcpServerUrl, "http://127.0.0.1:4200/mcp ");
  EXPECT_EQ(call.edit.mcpCommand, profile.command());
  EXPECT_EQ(call.edit.healthListenAddress, "127.0.0.1:9300");
  // The call carries the profile under its old name beside the edited one, so the controller can
  // tell which profile is being renamed.
  EXPECT_EQ(call.profile.name(), "alpha");
  EXPECT_EQ(call.projectPath, "/work/alpha");
  // A failure closes this dialog too, unlike the YAML editor, which stays open to keep the text.
  ASSERT_TRUE(ui.controller.fail("saveProfileConfiguration", test::FakeAppController::failure("no key")));
  test::pump(10);
  EXPECT_TRUE(shown.done());
}

TEST(ProfileConfigDialogTest, CommandModeTheLinkedProjectsFolderAndAMissingKey) {
  test::DialogStage ui;
  // The record's last argument is its tunnel profile, the same name under which it is linked
  // below.
  ProjectProfile linked = test::projectRecord("p-1", "Alpha", "/work/linked", "alpha");
  // Rebuilt from its own fields with one changed: the credential it names is not among those the
  // controller offers.
  linked = ProjectProfile([&] {
    auto fields = linked.fields();
    fields.runtimeCredentialId = "deleted";
    return fields;
  }());
  ui.controller.linkedByProfileName.insert_or_assign("alpha", linked);
  // The URL holds blanks alone, which counts as none and selects command mode; the empty folder
  // makes the dialog use the linked project's.
  TunnelProfile profile = profileOf("alpha", "  ", "");
  auto shown = showProfileConfigDialog(ui.context(), profile);
  auto* editor = ui.top<ProfileConfigEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_FALSE(editor->urlMode());
  EXPECT_EQ(editor->urlEntry(), nullptr);
  ASSERT_NE(editor->commandView(), nullptr);
  EXPECT_TRUE(editor->commandView()->get_monospace());
  EXPECT_EQ(editor->pathEntry().get_text(), "/work/linked");
  // A linked project with a missing credential selects nothing, where a profile without a linked
  // project gets the first one. The save below passes that absence on.
  EXPECT_EQ(editor->selectedCredentialId(), std::nullopt);
  // Drawn first so that the heights asked for below come from a view that has been laid out.
  ui.stage->capture();
  int lineHeight = editor->commandScroller()->get_min_content_height() / 3;
  EXPECT_GT(lineHeight, 8);
  // If the smallest height is three lines plus a fixed part for the margins and 2 pixels, doubling
  // it counts that part twice. Taking it away once leaves six lines plus the fixed part, which is
  // the greatest height.
  EXPECT_EQ(editor->commandScroller()->get_max_content_height(),
            editor->commandScroller()->get_min_content_height() * 2 -
                (editor->commandView()->get_top_margin() + editor->commandView()->get_bottom_margin() + 2));

  editor->folderButton().clicked();
  ASSERT_TRUE(ui.controller.complete("pickDirectory", std::optional<std::string>("/work/chosen")));
  test::pump(5);
  EXPECT_EQ(editor->pathEntry().get_text(), "/work/chosen");
  // The line break inside the command must survive; joining the lines would change what the user
  // typed.
  editor->commandView()->get_buffer()->set_text("serena start-mcp-server\n--transport stdio");
  editor->saveButton().clicked();
  test::pump(5);
  const auto& call = *ui.controller.lastProfileConfiguration;
  // Restart was not ticked, so the settings are stored without being applied.
  EXPECT_FALSE(call.applyNow);
  EXPECT_EQ(call.credentialId, std::nullopt);
  EXPECT_EQ(call.edit.mcpCommand, "serena start-mcp-server\n--transport stdio");
  EXPECT_EQ(call.edit.mcpServerUrl, "  ");  // the profile's own
  EXPECT_EQ(call.projectPath, "/work/chosen");
}

// --- Output dialog ----------------------------------------------------------

// The Doctor dialog closes with a filled button, as the other dialogs do;
// the button has the keyboard focus when the dialog opens, shown as a ring
// of its shape in both brightnesses.
TEST(OutputDialogTest, CloseIsFilledAndItsFocusIsARingOfItsShape) {
  test::DialogStage ui;
  // Both looks run in one test, since a ring that shows well on one background can vanish on the
  // other.
  for (auto preference : {ThemePreference::light, ThemePreference::dark}) {
    SCOPED_TRACE(preference == ThemePreference::dark ? "dark" : "light");
    ui.root->theme().setPreference(preference);
    auto shown = showOutputDialog(ui.context(), "doctor: ok", "Doctor \u00b7 alpha");
    auto* view = ui.top<OutputView>();
    ASSERT_NE(view, nullptr);
    Gtk::Button& close = view->closeButton();
    EXPECT_EQ(close.get_label(), "Close");
    EXPECT_TRUE(close.get_style_context()->has_class("hb-filled"));
    EXPECT_TRUE(close.is_focus());
    // The ring is read from pixels, so the button has to be inside the visible window before they
    // are looked at.
    ASSERT_TRUE(ui.reachable(close));
    // Read after the preference has been set; the colour belongs to the brightness of this round.
    const ThemeColor& primary = ui.root->theme().palette().primary;
    // The check gives a description of what is wrong, so an empty text means that the ring is
    // whole.
    EXPECT_EQ(test::focusRingFaults(*ui.stage, close, test::Rgb{primary.r, primary.g, primary.b}), "");
    ui.dialogs().closeAll();
  }
}

// The text area's frame is whole at its four rounded corners: the text view
// inside never paints over them.
TEST(OutputDialogTest, TheTextFrameIsWholeAtEveryCorner) {
  test::DialogStage ui;
  auto shown = showOutputDialog(ui.context(), "doctor: ok", "Doctor \u00b7 alpha");
  auto* view = ui.top<OutputView>();
  ASSERT_NE(view, nullptr);
  auto shot = ui.stage->capture();
  test::saveScreenshot(shot, "doctor_dialog");
  // The frame is the text view's parent. The class check makes sure that the right widget is
  // measured before its pixels are.
  Gtk::Widget* frame = view->textView().get_parent();
  ASSERT_TRUE(frame && frame->get_style_context()->has_class("hb-outlined-text"));
  const ThemePalette& palette = ThemePalette::of(Brightness::light);
  auto rgb = [](const ThemeColor& c) { return test::Rgb{c.r, c.g, c.b}; };
  const test::Rgb line = rgb(palette.outline), fill = rgb(palette.fieldFill);
  // Adds up the differences of the three channels: 0 for equal colours, at most 765 for black
  // against white.
  auto distance = [](const test::Rgb& a, const test::Rgb& b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
  };
  const int w = frame->get_allocated_width(), h = frame->get_allocated_height();
  // Along each corner's diagonal the frame's curve is crossed: some pixel
  // there is nearer the outline than the fill.
  for (auto [cx, cy, dx, dy] : {std::tuple{0, 0, 1, 1}, std::tuple{w - 1, 0, -1, 1}, std::tuple{0, h - 1, 1, -1},
                                std::tuple{w - 1, h - 1, -1, -1}}) {
    SCOPED_TRACE(std::to_string(cx) + "," + std::to_string(cy));
    // Starts above the greatest possible distance of 765, so the first pixel replaces it.
    int nearest = 1 << 20;
    for (int step = 0; step < 8; ++step) {
      // Walks eight pixels inwards from the corner and keeps the one closest to the outline's
      // colour. From the top right that is (w-1, 0), then (w-2, 1), and so on.
      nearest = std::min(nearest, distance(ui.stage->pixelIn(*frame, cx + dx * step, cy + dy * step), line));
    }
    // A blended edge pixel seldom has the exact colour, so it is enough to be nearer the outline
    // than half the way from the fill. If the text view had painted over the corner, the pixels
    // would be close to the fill.
    EXPECT_LT(nearest, distance(fill, line) / 2);
  }
  // The middle must be plain fill; otherwise the corners could pass in a frame filled with the
  // outline's colour.
  EXPECT_TRUE(ui.stage->pixelIn(*frame, w / 2, h / 2).near(fill, 3))
      << test::toString(ui.stage->pixelIn(*frame, w / 2, h / 2));
  view->closeButton().clicked();
  test::pump(5);
}

// Looks at both sides of the limit: a text of exactly 120000 characters is shown whole, a longer
// one is shortened and says so.
TEST(OutputDialogTest, ReadOnlySelectableAndBoundedBeyondTheConsolesLimit) {
  test::DialogStage ui;
  auto shown = showOutputDialog(ui.context(), "doctor: ok\n\xff bad byte", "Doctor \u00b7 alpha");
  auto* view = ui.top<OutputView>();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->title().get_text(), "Doctor \u00b7 alpha");
  // A command may print bytes that are not UTF-8. The bad one is replaced and the rest of the line
  // is kept.
  EXPECT_EQ(view->shownText(), "doctor: ok\n\uFFFD bad byte");
  EXPECT_FALSE(view->textView().get_editable());
  EXPECT_TRUE(ui.dialogs().top()->dismissible());
  view->closeButton().clicked();
  test::pump(5);
  EXPECT_TRUE(shown.done());

  std::string exact(120000, 'a');
  auto whole = showOutputDialog(ui.context(), exact, "t");
  // Long texts are filled in step by step while the loop runs, so the whole text can be compared
  // once loading has ended.
  ASSERT_TRUE(test::runUntil([&] { return ui.top<OutputView>()->loaded(); }));
  EXPECT_EQ(ui.top<OutputView>()->shownText(), exact);
  ui.dialogs().closeAll();
  std::string longer;
  // A line has 67 characters besides its number, which gives 211890 for the 3000 lines, well above
  // the limit.
  for (int i = 0; i < 3000; ++i) longer += "line " + std::to_string(i) + " " + std::string(60, 'x') + "\n";
  auto bounded = showOutputDialog(ui.context(), longer, "t");
  EXPECT_FALSE(ui.top<OutputView>()->loaded());  // the first screenful first
  ASSERT_TRUE(test::runUntil([&] { return ui.top<OutputView>()->loaded(); }));
  std::string shownText = ui.top<OutputView>()->shownText();
  // The bound leaves some room above 120000 for the notice that tells how much was left out.
  EXPECT_LT(shownText.size(), 125000u);
  EXPECT_NE(shownText.find("characters omitted from UI; raw log is preserved"), std::string::npos);
  // The beginning survives the shortening, so the start of the output can still be read.
  EXPECT_EQ(shownText.substr(0, 8), "line 0 x");
}

// --- Required tools ----------------------------------------------------------

TEST(RequiredToolsDialogTest, ShownOnlyWhenAToolIsKnownToBeMissing) {
  test::DialogStage ui;
  // Nothing is known of the tools yet. The dialog must not claim that something is missing, so the
  // task ends at once.
  auto none = showRequiredToolsDialog(ui.context());
  EXPECT_TRUE(none.done());
  ui.controller.environment = environment(true, true, true);
  auto all = showRequiredToolsDialog(ui.context());
  EXPECT_TRUE(all.done());
  EXPECT_FALSE(ui.dialogs().anyOpen());

  ui.controller.environment = environment(true, true, false);
  auto one = showRequiredToolsDialog(ui.context());
  auto* view = ui.top<RequiredToolsView>();
  ASSERT_NE(view, nullptr);
  // A press beside the dialog does not close it; the user has to choose one of its buttons.
  EXPECT_FALSE(ui.dialogs().top()->dismissible());
  EXPECT_EQ(view->rowNames(), Texts{"tunnel-client"});
  EXPECT_EQ(view->rowVersions(), Texts{"Target version: Latest stable"});
  EXPECT_EQ(view->title().get_text(), "Required tools setup");
  view->laterButton().clicked();
  test::pump(5);
  EXPECT_TRUE(one.done());
}

// Takes one dialog through three attempts: one that installs a part, one that fails outright and
// one that succeeds.
TEST(RequiredToolsDialogTest, APartialInstallationStaysOpenWithTheToolsStillMissing) {
  test::DialogStage ui;
  ui.controller.environment = environment(false, false, false, "1.4.0");
  auto shown = showRequiredToolsDialog(ui.context());
  auto* view = ui.top<RequiredToolsView>();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->rowNames(), (Texts{"uv", "Serena", "tunnel-client"}));
  // The rows keep the order of the tools, and Serena, which has no known version, shows the
  // general text between two numbers.
  EXPECT_EQ(view->rowVersions(),
            (Texts{"Target version: 0.5.1", "Target version: Latest stable", "Target version: 1.4.0"}));
  EXPECT_EQ(view->startLabel().get_text(), "Start installation");

  view->startButton().clicked();
  // The second press falls into the running installation and must not start another.
  view->startButton().clicked();
  test::pump(5);
  ASSERT_EQ(ui.controller.callCount("installMissingRequiredTools"), 1u);
  EXPECT_TRUE(view->installing());
  // Putting the matter off is not possible while the installation runs, so both buttons are locked
  // until it has been answered.
  EXPECT_FALSE(view->laterButton().get_sensitive());
  EXPECT_FALSE(view->startButton().get_sensitive());
  EXPECT_EQ(view->startLabel().get_text(), "Installing\u2026");
  EXPECT_TRUE(view->progressBar().get_visible());
  ui.controller.status = "Install/update uv";
  // The status line changes when the controller notifies its listeners; setting the status alone
  // would not reach the dialog.
  ui.controller.notify();
  EXPECT_EQ(view->statusLabel().get_text(), "Install/update uv");

  // Two of the three tools are there now. The environment is changed before the call is answered,
  // because the rows are built anew from it afterwards.
  ui.controller.environment = environment(true, false, true);
  ui.controller.status = "Serena could not be installed.";
  ASSERT_TRUE(ui.controller.complete("installMissingRequiredTools", false));
  test::pump(10);
  EXPECT_TRUE(ui.dialogs().anyOpen());
  EXPECT_FALSE(view->installing());
  EXPECT_EQ(view->rowNames(), Texts{"Serena"});
  EXPECT_TRUE(view->errorLabel().get_visible());
  EXPECT_EQ(view->errorLabel().get_text(), "Serena could not be installed.");
  EXPECT_FALSE(view->progressBar().get_visible());
  EXPECT_TRUE(view->laterButton().get_sensitive());

  // A failure without a new status keeps the one shown.
  view->startButton().clicked();
  // After the failure nothing is known of the tools, so the dialog keeps its last rows and does
  // not empty the list.
  ui.controller.environment.reset();
  ASSERT_TRUE(ui.controller.fail("installMissingRequiredTools", test::FakeAppController::failure("x")));
  test::pump(10);
  EXPECT_EQ(view->rowNames(), Texts{"Serena"});
  EXPECT_FALSE(view->errorLabel().get_text().empty());

  // The buttons have been freed again by the failure, and a successful answer closes the dialog
  // even though the environment is still unknown.
  view->startButton().clicked();
  ASSERT_TRUE(ui.controller.complete("installMissingRequiredTools", true));
  test::pump(10);
  EXPECT_TRUE(shown.done());
}

// --- Every dialog in the smallest window -----------------------------------

TEST(DialogsAtTheMinimumWindowTest, EveryDialogKeepsItsActionsInView) {
  // The smallest size the dialogs have to fit. The contents are chosen to be long, so that the
  // body has to give way and not the row of buttons.
  test::DialogStage ui(900, 620);
  // With the three tools missing the dialog has its greatest number of rows.
  ui.controller.environment = environment(false, false, false);
  TunnelProfile profile = profileOf("alpha", "");
  std::string longBody;
  for (int i = 0; i < 400; ++i) longBody += "doctor line " + std::to_string(i) + "\n";
  // The action is looked up by a function because its widget does not exist until the dialog has
  // been opened.
  struct Case {
    const char* name;
    std::function<Task<void>()> open;
    std::function<Gtk::Widget*()> action;
  };
  std::vector<Case> cases{
      {"new project", [&] { return showNewMcpProjectDialog(ui.context()); },
       [&]() -> Gtk::Widget* { return &ui.top<NewMcpProjectForm>()->mainButton(); }},
      {"credential", [&] { return showCredentialDialog(ui.context()); },
       [&]() -> Gtk::Widget* { return &ui.top<CredentialForm>()->saveButton(); }},
      {"yaml", [&] { return showProfileYamlDialog(ui.context(), profile); },
       [&]() -> Gtk::Widget* { return &ui.top<ProfileYamlEditor>()->saveButton(); }},
      {"config", [&] { return showProfileConfigDialog(ui.context(), profile); },
       [&]() -> Gtk::Widget* { return &ui.top<ProfileConfigEditor>()->saveButton(); }},
      {"output", [&] { return showOutputDialog(ui.context(), longBody, "Doctor \u00b7 alpha"); },
       [&]() -> Gtk::Widget* { return &ui.top<OutputView>()->closeButton(); }},
      {"required tools", [&] { return showRequiredToolsDialog(ui.context()); },
       [&]() -> Gtk::Widget* { return &ui.top<RequiredToolsView>()->startButton(); }},
  };
  for (auto& c : cases) {
    auto shown = c.open();
    Gtk::Widget* action = c.action();
    ASSERT_NE(action, nullptr) << c.name;
    EXPECT_TRUE(ui.reachable(*action)) << c.name;
    // A margin of 24 pixels stays free on both sides, so at most 852 of the 900 pixels may be
    // used, and 572 of the 620 in height.
    EXPECT_LE(ui.dialogs().top()->surface().get_allocated_width(), 900 - 2 * 24) << c.name;
    EXPECT_LE(ui.dialogs().top()->surface().get_allocated_height(), 620 - 2 * 24) << c.name;
    ui.dialogs().closeAll();
  }
}

// --- What assistive technology reads of every dialog ------------------------

TEST(DialogAccessibilityTest, EveryTextOfEveryDialogIsInTheAccessibilityTree) {
  test::DialogStage ui(1320, 820);
  // Two missing tools, one with a version and one without, so that both forms of the version text
  // are read.
  ui.controller.environment = environment(false, true, false, "1.4.0");
  TunnelProfile profile = profileOf("alpha", "");
  struct Case {
    const char* name;
    std::function<Task<void>()> open;
    // Looking for one known text proves that the tree is filled; an empty tree would also have no
    // unreadable labels.
    const char* shown;  // a text the dialog shows, read back from the tree
  };
  const std::vector<Case> dialogs{
      {"new project", [&] { return showNewMcpProjectDialog(ui.context()); }, "Project name"},
      {"credential", [&] { return showCredentialDialog(ui.context()); }, "Add Runtime API Key"},
      {"yaml", [&] { return showProfileYamlDialog(ui.context(), profile); }, "Edit YAML \u00b7 alpha"},
      {"config", [&] { return showProfileConfigDialog(ui.context(), profile); }, "Profile configuration \u00b7 alpha"},
      {"output", [&] { return showOutputDialog(ui.context(), "doctor: ok\n", "Doctor \u00b7 alpha"); }, "doctor: ok"},
      {"required tools", [&] { return showRequiredToolsDialog(ui.context()); }, "Required tools setup"},
  };
  for (const auto& c : dialogs) {
    auto shown = c.open();
    ui.stage->capture();
    Gtk::Widget& surface = ui.dialogs().top()->surface();
    EXPECT_TRUE(test::accessiblyReadable(surface, c.shown)) << c.name;
    EXPECT_EQ(test::unreadableLabels(surface), Texts{}) << c.name;
    ui.dialogs().closeAll();
    // Calls that the closed dialog left unanswered are failed here, so that none is still waiting
    // when the next dialog opens.
    ui.controller.failPending();
  }
  // The picker with chosen ids outside the known ones: their chips.
  auto picking = _showProjectLanguagePicker(ui.context(), ProjectLanguageSet{"python", "zig"});
  ui.stage->capture();
  EXPECT_TRUE(test::accessiblyReadable(ui.dialogs().top()->surface(), "zig"));
  EXPECT_EQ(test::unreadableLabels(ui.dialogs().top()->surface()), Texts{}) << "picker";
}

// --- A body that fits is shown whole ---------------------------------------

// The first scrolled window below a widget: a dialog's body.
Gtk::ScrolledWindow* bodyOf(Gtk::Widget& widget) {
  // The widget itself counts, then its children are searched depth first. A scrolled window inside
  // another one is not reached, because the outer one is returned before its children are looked
  // at; null means that there is none.
  if (auto* scroller = dynamic_cast<Gtk::ScrolledWindow*>(&widget)) return scroller;
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (auto* found = bodyOf(*child)) return found;
    }
  }
  return nullptr;
}

TEST(DialogLayoutTest, ABodyThatFitsTheWindowDoesNotScrollInThaiOrEnglish) {
  test::DialogStage ui(1320, 1300);  // tall enough for the longest form
  // The tunnel client and uv are missing, so the dialog has rows to measure; with nothing missing
  // it would not open.
  ui.controller.environment = environment(false, true, false, "1.4.0");
  TunnelProfile profile = profileOf("alpha", "");
  for (const char* locale : {"th", "en"}) {
    // Installed before the dialogs are built, since they take their texts when they are created.
    AppLocalizations::install(AppLocalizations(locale));
    const std::vector<std::pair<const char*, std::function<Task<void>()>>> dialogs{
        {"new project", [&] { return showNewMcpProjectDialog(ui.context()); }},
        {"credential", [&] { return showCredentialDialog(ui.context()); }},
        {"config", [&] { return showProfileConfigDialog(ui.context(), profile); }},
        {"required tools", [&] { return showRequiredToolsDialog(ui.context()); }},
    };
    for (const auto& [name, open] : dialogs) {
      auto shown = open();
      // The scroll range is known once the dialog has been laid out, so the stage is drawn before
      // it is read.
      ui.stage->capture();
      // Wrapped lines need more height in a narrow dialog than at their own
      // width; in a tall window none of it may be scrolled away.
      Gtk::ScrolledWindow* body = bodyOf(ui.dialogs().top()->surface());
      ASSERT_NE(body, nullptr) << name;
      auto adjustment = body->get_vadjustment();
      // The content may be at most as high as the visible part; the half pixel allows for
      // rounding.
      EXPECT_LE(adjustment->get_upper(), adjustment->get_page_size() + 0.5)
          << locale << " " << name << ": the body scrolls in a window it fits";
      ui.dialogs().closeAll();
      ui.controller.failPending();
    }
  }
  AppLocalizations::install(std::nullopt);
}

// --- Screenshots, in both brightnesses and in Thai -------------------------

TEST(DialogScreenshotsTest, EveryDialogInLightDarkAndThai) {
  test::DialogStage ui(1320, 820);
  ui.controller.environment = environment(false, true, false, "1.4.0");
  // The new project form gets a folder that really exists, and this one is kept for the whole
  // test.
  test::TempDir folder;
  struct Case {
    ThemePreference theme;
    const char* locale;
    const char* name;
  };
  const Case cases[] = {{ThemePreference::light, "en", "light"},
                        {ThemePreference::dark, "en", "dark"},
                        {ThemePreference::light, "th", "thai"}};
  for (const auto& c : cases) {
    ui.controller.theme = c.theme;
    AppLocalizations::install(AppLocalizations(c.locale));
    ui.root->theme().setPreference(c.theme);
    // Ends every scene in the same way: wait, draw, check the colours, close the dialog and fail
    // what is still pending. The caller must therefore set the dialog up completely beforehand,
    // and cannot use its widgets afterwards.
    auto shot = [&](const std::string& dialog) {
      test::pump(260);
      test::saveScreenshot(ui.stage->capture(), dialog + "-" + c.name);
      EXPECT_EQ(test::describe(test::toolkitColouredPixels(*ui.stage)), "") << dialog << "-" << c.name;
      ui.dialogs().closeAll();
      ui.controller.failPending();
    };

    // A new project dialog that provisions; gives its progress callback.
    std::optional<Task<void>> project;
    // The task is stored outside the function, so the dialog goes on after it has returned. Each
    // call replaces the task of the scene before, whose dialog has been closed by then.
    auto provisioning = [&] {
      project.emplace(showNewMcpProjectDialog(ui.context()));
      auto* form = ui.top<NewMcpProjectForm>();
      form->nameEntry().set_text("My App");
      form->folderEntry().set_text(folder.path());
      form->tunnelIdEntry().set_text("tunnel_abc123");
      form->mainButton().clicked();
      // Pressing the main button has recorded a request; its callback lets the scenes report
      // progress without doing any work.
      return ui.controller.lastProvisionRequest->onProgress;
    };
    auto progress = provisioning();
    progress(ProvisionProgress(ProvisionStage::prepareSerena, ProvisionStageState::warning,
                               "WARNING: no language server found for zig; Serena will start without it."));
    progress(ProvisionProgress(ProvisionStage::initializeProfile, ProvisionStageState::passed,
                               "Profile my-app-mcp is ready for validation."));
    progress(ProvisionProgress(ProvisionStage::startTunnel, ProvisionStageState::passed,
                               "Serena HTTP and tunnel runtime started."));
    progress(ProvisionProgress(ProvisionStage::validateProfile, ProvisionStageState::running,
                               "Running Validate profile / doctor..."));
    // The request is left unanswered, so the picture shows a running setup; closing the scene then
    // fails it.
    shot("new-project-running");

    // A new dialog and a new request, so the callback must be taken again; the former belongs to a
    // closed form.
    progress = provisioning();
    progress(
        ProvisionProgress(ProvisionStage::prepareSerena, ProvisionStageState::passed, "Prepared .serena/project.yml"));
    progress(ProvisionProgress(ProvisionStage::initializeProfile, ProvisionStageState::failed,
                               "tunnel-client init failed: the tunnel id tunnel_abc123 is not known to the control "
                               "plane of this organisation. Check the id on the tunnels page and try again."));
    ui.controller.status = "tunnel-client init failed: the tunnel id tunnel_abc123 is not known.";
    // Answered after the stages and the status are in place, so that the picture shows the failed
    // stage together with the final message.
    ui.controller.complete("provisionProject", false);
    shot("new-project-failed");

    progress = provisioning();
    // Runs through the application's own list of stages, so a stage added there is shown as passed
    // here without a change.
    for (ProvisionStage stage : provisionStagesInOrder()) {
      progress(ProvisionProgress(stage, ProvisionStageState::passed, "Passed"));
    }
    ui.controller.complete("provisionProject", true);
    shot("new-project-done");

    auto credential = showCredentialDialog(ui.context());
    // The longest form of the dialog, with the additional row for the platform's name.
    ui.top<CredentialForm>()->platformCombo().set_active_id("Other");
    ui.top<CredentialForm>()->aliasEntry().set_text("Team");
    ui.top<CredentialForm>()->keyEntry().set_text("sk-secret");
    shot("credential");

    auto yaml = showProfileYamlDialog(ui.context(), profileOf("alpha", "http://127.0.0.1:4100/mcp"));
    shot("profile-yaml");
    auto config = showProfileConfigDialog(ui.context(), profileOf("alpha", ""));
    shot("profile-config");
    std::string doctor;
    // Sixty lines are more than the view can show at once, so the picture includes its scroll bar.
    for (int i = 0; i < 60; ++i) doctor += "[doctor] check " + std::to_string(i) + ": ok\n";
    auto output = showOutputDialog(ui.context(), doctor,
                                   ui.context().localizations().t("doctorProfile", {{"profile", "alpha"}}));
    shot("output");
    auto tools = showRequiredToolsDialog(ui.context());
    // Started before the status is sent, so the picture shows the installation under way with its
    // progress line.
    ui.top<RequiredToolsView>()->startButton().clicked();
    ui.controller.status = "Install/update uv";
    ui.controller.notify();
    shot("required-tools");
    ui.controller.failPending();
  }
  // The last round left Thai installed for the whole process; later tests expect the default
  // language.
  AppLocalizations::install(std::nullopt);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
