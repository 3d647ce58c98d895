/*
 * Drives the new MCP project dialog through its own widgets and plays the backend behind it. A
 * test fills the form and presses the main button, which makes the fake controller record a
 * request; the test then sends progress through that request's onProgress and ends the call by
 * name with complete or fail. Reports must therefore come after the press, and a pump after each
 * completion lets the waiting code resume before the form is read. Progress reaches the rows at
 * once, without a pump. Pixel and layout checks draw the widgets first, and the last test enters
 * through the projects page instead of opening the dialog directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/glyphs.h"
#include "app/theme.h"
#include "features/projects/projects_page.h"
#include "features/shell/page_factory.h"
#include "support/accessible_texts.h"
#include "support/dialog_stage.h"
#include "support/loop.h"
#include "support/manual_frame_scheduler.h"
#include "widgets/adjustment_animation.h"
#include "widgets/new_mcp_project_dialog.h"
#include "widgets/project_editor_dialog.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using S = ProvisionStageState;
using Stage = ProvisionStage;

// Fills every field so that Validate & Connect is enabled.
void fillForm(NewMcpProjectForm& form, const std::string& name, const std::string& folder,
              const std::string& tunnelId) {
  // The profile field is left alone because setting the name fills it by suggestion: "My App"
  // gives "my-app-mcp". The key and the health port keep what the dialog opened with.
  form.nameEntry().set_text(name);
  form.folderEntry().set_text(folder);
  form.tunnelIdEntry().set_text(tunnelId);
}

// Tests that close the dialog do not touch form afterwards; they look at shown or at the dialog
// stack instead.
class ProvisioningDialogTest : public ::testing::Test {
 protected:
  // The task is kept in a member because the dialog stays open after this method returns, and
  // tests later ask it whether the dialog has ended. If no form is found, the fatal assertion
  // makes gtest skip the test body, so tests can use form without checking it.
  void SetUp() override {
    shown = std::make_unique<Task<void>>(showNewMcpProjectDialog(ui.context()));
    form = ui.top<NewMcpProjectForm>();
    ASSERT_NE(form, nullptr);
    // Work the form puts off to the next frame waits in this scheduler until a test calls
    // frames.frame(), so it can be counted or run late on purpose.
    form->setFrameScheduler(frames);
  }

  void fill(const std::string& folder, const std::string& tunnelId = "tunnel_abc") {
    fillForm(*form, "My App", folder, tunnelId);
  }
  // Needs a run that has been started. The assertion leaves only this helper, so a test goes on
  // after it fails, but the missing request is not dereferenced.
  void report(Stage stage, S state, std::string message = "") {
    ASSERT_TRUE(ui.controller.lastProvisionRequest);
    ui.controller.lastProvisionRequest->onProgress(ProvisionProgress(stage, state, std::move(message)));
  }
  // Rows follow the declared order of the stages, which is not the order they run in:
  // validateProfile is row 2 and startTunnel row 3, although the tunnel is reported first.
  std::vector<S> rowStates() {
    std::vector<S> out;
    for (std::size_t i = 0; i < 6; ++i) out.push_back(form->panel().row(i).progress().state());
    return out;
  }

  test::DialogStage ui;
  test::ManualFrameScheduler frames;
  test::TempDir folder;
  // Declared after ui and so destroyed before it: the task does not outlive the stage whose
  // context it was given.
  std::unique_ptr<Task<void>> shown;
  // Not owned. It points at the form found on top in SetUp.
  NewMcpProjectForm* form = nullptr;
};

// The folder chooser is a pending call on the fake, so each pick is a click followed by complete
// with the answer. The steps build on each other: the name and profile left by one step are the
// starting point of the next.
TEST_F(ProvisioningDialogTest, TheChosenFolderNamesTheProjectAndSuggestsTheProfile) {
  EXPECT_EQ(ui.dialogs().top()->surface().get_allocated_width() > 0, true);
  EXPECT_TRUE(form->nameEntry().is_focus());
  form->folderButton().clicked();
  ASSERT_TRUE(ui.controller.complete("pickDirectory", std::optional<std::string>("/home/user/Projects/My App/")));
  test::pump(10);
  // The path is kept exactly as picked, trailing slash included, while the name comes from its
  // last part without the slash.
  EXPECT_EQ(form->folderEntry().get_text(), "/home/user/Projects/My App/");
  EXPECT_EQ(form->nameEntry().get_text(), "My App");
  EXPECT_EQ(form->profileEntry().get_text(), "my-app-mcp");

  // A name typed by hand survives a new project name; emptied, the field
  // takes the suggestion again.
  form->profileEntry().set_text("custom-profile");
  form->nameEntry().set_text("Other App");
  EXPECT_EQ(form->profileEntry().get_text(), "custom-profile");
  // Emptying the field hands it back to the suggestion, but the new text only arrives with the
  // next change of the name.
  form->profileEntry().set_text("");
  form->nameEntry().set_text("Third");
  EXPECT_EQ(form->profileEntry().get_text(), "third-mcp");
  // "third-mcp" has nine characters, so position 9 is after the last one.
  EXPECT_EQ(form->profileEntry().get_position(), 9);  // the caret at its end

  // A cancelled chooser changes nothing; a name already there is kept.
  form->folderButton().clicked();
  // An empty optional is the answer of a cancelled chooser.
  ASSERT_TRUE(ui.controller.complete("pickDirectory", std::optional<std::string>()));
  test::pump(10);
  EXPECT_EQ(form->folderEntry().get_text(), "/home/user/Projects/My App/");
  form->folderButton().clicked();
  ASSERT_TRUE(ui.controller.complete("pickDirectory", std::optional<std::string>("/srv/other")));
  test::pump(10);
  // The folder would have suggested "other", but a name is only filled in when the field is empty.
  EXPECT_EQ(form->nameEntry().get_text(), "Third");

  // The root folder's name is empty, so the name stays empty.
  form->nameEntry().set_text("");
  form->folderButton().clicked();
  ASSERT_TRUE(ui.controller.complete("pickDirectory", std::optional<std::string>("/")));
  test::pump(10);
  EXPECT_EQ(form->nameEntry().get_text(), "");

  // A folder that comes back after the dialog closed is dropped.
  form->folderButton().clicked();
  // The order matters: the chooser is opened first and still pending when the dialog closes, so
  // its answer arrives with no dialog left to take it.
  ui.dialogs().top()->close();
  ASSERT_TRUE(ui.controller.complete("pickDirectory", std::optional<std::string>("/late")));
  test::pump(10);
  EXPECT_TRUE(shown->done());
}

// The frame keeps a fixed accessible name, and the current choice is read from its description, so
// the description has to follow each update of the field.
TEST_F(ProvisioningDialogTest, TheLanguageFieldAndEveryTextAreReadableByAssistiveTechnology) {
  auto& frame = form->languageField().frame();
  EXPECT_EQ(frame.get_accessible()->get_name(), "Project languages");
  EXPECT_EQ(std::string(frame.get_accessible()->get_description()), "Auto detect");
  form->languageField().update(ProjectLanguageSet{"python"}, true);
  EXPECT_EQ(std::string(frame.get_accessible()->get_description()), "Python");
  ui.stage->capture();
  // Comparing with an empty list, instead of checking its size, makes gtest print the texts that
  // were found.
  EXPECT_EQ(test::unreadableLabels(*form), std::vector<std::string>{});
}

// Starts from the untouched form, then fills it and spoils one input at a time.
TEST_F(ProvisioningDialogTest, ValidateAndConnectNeedsAKeyAndEveryTextButThePort) {
  Gtk::Button& main = form->mainButton();
  EXPECT_FALSE(main.get_sensitive());
  EXPECT_FALSE(form->successBox().get_visible());
  EXPECT_EQ(form->panel().summary().get_text(), "Ready to validate \u00b7 0 of 6 checks complete.");
  EXPECT_EQ(form->panel().mark().get_icon_name(), glyphIconName("checklist"));
  fill(folder.path());
  EXPECT_EQ(form->profileEntry().get_text(), "my-app-mcp");
  EXPECT_TRUE(main.get_sensitive());
  EXPECT_EQ(form->mainLabel().get_text(), "Validate & Connect");
  EXPECT_TRUE(form->cancelButton().get_visible());
  struct Case {
    Gtk::Entry* entry;
    const char* value;
  };
  // "***" is not blank and is still refused as a name, while folder and profile texts of spaces
  // alone count as empty.
  for (const Case& c : {Case{&form->nameEntry(), "***"}, Case{&form->folderEntry(), "  "},
                        Case{&form->tunnelIdEntry(), ""}, Case{&form->profileEntry(), " "}}) {
    // Each case puts the old text back, so exactly one field is wrong at a time and the second
    // check shows that this field alone had disabled the button.
    std::string before = c.entry->get_text();
    c.entry->set_text(c.value);
    EXPECT_FALSE(main.get_sensitive()) << c.value;
    c.entry->set_text(before);
    // A change of name can rewrite the suggested profile as well. Setting the profile explicitly
    // keeps the next check independent of what "***" suggested.
    if (c.entry == &form->nameEntry()) form->profileEntry().set_text("my-app-mcp");
    EXPECT_TRUE(main.get_sensitive()) << c.value;
  }
  form->healthPortEntry().set_text("");
  EXPECT_TRUE(main.get_sensitive());
  // Index -1 leaves the combo without an active row, which is the state of having no key chosen.
  form->credentialCombo().set_active(-1);
  EXPECT_FALSE(main.get_sensitive());
}

// The button is enabled for any non-blank folder and tunnel id; whether they are usable is only
// checked on the press. These cases must end there, without a call to the controller.
TEST_F(ProvisioningDialogTest, AMissingFolderOrAWrongPrefixStopsBeforeAnythingRuns) {
  // The stream is a temporary, so the file is closed and on disk by the end of this statement. It
  // gives a path that exists but is not a folder, which gets the same error as a missing one.
  std::ofstream(folder.file("plain.txt")) << "x";
  struct Case {
    std::string folder, tunnelId, error;
  };
  const Case cases[] = {
      {folder.file("nowhere"), "tunnel_abc",
       "Project folder does not exist. Choose an existing folder; empty folders are supported."},
      {folder.file("plain.txt"), "tunnel_abc",
       "Project folder does not exist. Choose an existing folder; empty folders are supported."},
      {folder.path(), "Tunnel_abc", "OpenAI tunnel ID must start with tunnel_."},
  };
  for (const auto& c : cases) {
    // Both fields are written again each time because the previous round left an extra space in
    // the tunnel id.
    fill(c.folder, c.tunnelId);
    form->mainButton().clicked();
    test::pump(5);
    EXPECT_TRUE(form->panel().errorLabel().get_visible());
    EXPECT_EQ(form->panel().errorLabel().get_text(), c.error);
    EXPECT_FALSE(form->running());
    // Editing the tunnel id clears the error; the health port does not.
    form->healthPortEntry().set_text("1");
    EXPECT_TRUE(form->panel().errorLabel().get_visible());
    // The added space makes the text differ; an entry given the text it already holds emits no
    // change, and the error would stay.
    form->tunnelIdEntry().set_text(c.tunnelId + " ");
    EXPECT_FALSE(form->panel().errorLabel().get_visible());
  }
  EXPECT_EQ(ui.controller.callCount("provisionProject"), 0u);
}

// Follows one whole run, from padded input to the Done button. Reports are sent in run order while
// the rows are expected in declared order.
TEST_F(ProvisioningDialogTest, TheRunPassesTrimmedTextsAndShowsReportsInDeclaredOrder) {
  fill("  " + folder.path() + " ", "  tunnel_abc  ");
  // Spaces are trimmed and the hexadecimal form is accepted: 0x1F is 16 + 15 = 31, the port
  // expected in the request.
  form->healthPortEntry().set_text(" 0x1F ");
  form->credentialCombo().set_active(1);
  // Languages: Python ticked and a custom id added in the picker.
  form->languageField().frame().clicked();
  auto* picker = ui.top<ProjectLanguagePicker>();
  ASSERT_NE(picker, nullptr);
  picker->autoDetectSwitch().set_active(false);
  picker->check(2).set_active(true);
  picker->customEntry().set_text("my-lang");
  picker->addButton().clicked();
  picker->applyButton().clicked();
  test::pump(10);
  // The picker has closed and the same form is on top again, so the pointer from SetUp still
  // holds.
  ASSERT_EQ(ui.top<NewMcpProjectForm>(), form);

  form->mainButton().clicked();
  // clicked() emits its signal even on a disabled button, and the loop has not turned since the
  // first press. The second press must be stopped by state that the first one set straight away.
  form->mainButton().clicked();  // a second press starts nothing
  test::pump(5);
  ASSERT_EQ(ui.controller.callCount("provisionProject"), 1u);
  const ProvisionRequest& request = *ui.controller.lastProvisionRequest;
  EXPECT_EQ(request.projectName, "My App");
  EXPECT_EQ(request.projectPath, folder.path());
  EXPECT_EQ(request.profileName, "my-app-mcp");
  EXPECT_EQ(request.tunnelId, "tunnel_abc");
  EXPECT_EQ(request.healthPort, 31);
  EXPECT_EQ(request.credentialId, "c-2");
  EXPECT_EQ(request.languages, (std::vector<std::string>{"python"}));

  // Running: everything but the panel is disabled; the main button spins.
  EXPECT_TRUE(form->running());
  // The list type is spelled out because the pointers have different widget classes and a bare
  // braced list would not deduce their common base.
  for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
           &form->nameEntry(), &form->folderEntry(), &form->folderButton(), &form->profileEntry(),
           &form->tunnelIdEntry(), &form->createTunnelButton(), &form->healthPortEntry(), &form->credentialCombo(),
           &form->cancelButton(), &form->mainButton()}) {
    EXPECT_FALSE(w->get_sensitive());
  }
  EXPECT_FALSE(form->languageField().enabled());
  EXPECT_TRUE(form->mainSpinner().get_visible());
  EXPECT_FALSE(form->mainLabel().get_visible());
  // No report has arrived yet, and the summary already counts the first step as the one in
  // progress.
  EXPECT_EQ(form->panel().summary().get_text(), "Validating step 1 of 6...");
  EXPECT_TRUE(form->panel().spinner().get_visible());

  // Reports in run order: startTunnel before validateProfile.
  report(Stage::prepareSerena, S::running, "Running Prepare Serena project...");
  // A second report for the same stage replaces the state in its row; it does not add a row.
  report(Stage::prepareSerena, S::warning, "WARNING: no language server for my-lang");
  report(Stage::initializeProfile, S::passed, "Profile my-app-mcp is ready for validation.");
  report(Stage::startTunnel, S::passed, "Serena HTTP and tunnel runtime started.");
  report(Stage::validateProfile, S::running, "Running Validate profile / doctor...");
  EXPECT_EQ(rowStates(), (std::vector<S>{S::warning, S::passed, S::running, S::passed, S::pending, S::pending}));
  EXPECT_EQ(form->panel().row(2).label().get_text(), "Validate profile / doctor");
  EXPECT_TRUE(form->panel().row(2).label().get_style_context()->has_class("hb-bold"));
  EXPECT_FALSE(form->panel().row(3).label().get_style_context()->has_class("hb-bold"));
  // get_lines is the limit set on the label, not the number of lines drawn: the warning may take
  // four lines, the passed step two.
  EXPECT_EQ(form->panel().row(0).message().get_lines(), 4);
  EXPECT_EQ(form->panel().row(1).message().get_lines(), 2);
  EXPECT_EQ(form->panel().row(4).message().get_visible(), false);
  // Three stages have finished, the warning included, so the running one is the fourth step
  // although it stands in the third row.
  EXPECT_EQ(form->panel().summary().get_text(), "Validating step 4 of 6...");
  EXPECT_EQ(form->panel().row(0).glyph().get_icon_name(), glyphIconName("warning"));
  EXPECT_EQ(form->panel().row(3).glyph().get_icon_name(), glyphIconName("check-circle", true));
  EXPECT_EQ(form->panel().row(2).glyph().get_icon_name(), glyphIconName("pending"));
  EXPECT_EQ(form->panel().row(5).glyph().get_icon_name(), glyphIconName("radio-unchecked"));
  EXPECT_GE(frames.waiting(), 1u);  // each report scrolls to the end after a frame

  report(Stage::validateProfile, S::passed, "Doctor checks passed.");
  report(Stage::verifyControlPlane, S::passed, "Control plane session verified.");
  report(Stage::registerProject, S::passed, "Managed project registered.");
  // The result of the call is separate from the reports. It is completed after them, and the pump
  // lets the code waiting for it switch the form to done.
  ASSERT_TRUE(ui.controller.complete("provisionProject", true));
  test::pump(10);
  EXPECT_TRUE(form->done());
  EXPECT_FALSE(form->running());
  EXPECT_EQ(form->panel().summary().get_text(), "Validation completed with 1 warning.");
  EXPECT_TRUE(form->panel().mark().get_visible());
  EXPECT_TRUE(form->successBox().get_visible());
  EXPECT_EQ(form->successProfile().get_text(), "Tunnel profile: my-app-mcp");
  EXPECT_TRUE(form->successTunnelId().get_visible());
  EXPECT_EQ(form->successTunnelId().get_text(), "OpenAI tunnel ID: tunnel_abc");
  EXPECT_TRUE(form->successProfile().get_selectable());
  EXPECT_EQ(form->mainLabel().get_text(), "Done");
  EXPECT_TRUE(form->mainButton().get_sensitive());
  EXPECT_FALSE(form->cancelButton().get_visible());
  form->openAppsButton().clicked();
  EXPECT_EQ(ui.controller.callCount("openChatGptApps"), 1u);
  // Once the run is done, the same button closes the dialog instead of starting another run.
  form->mainButton().clicked();
  test::pump(5);
  EXPECT_TRUE(shown->done());
}

// Fails one run by its result and the retry by a raised error, and expects the same kind of status
// line from both.
TEST_F(ProvisioningDialogTest, AFailureShowsTheStatusLineAndARetryStartsFromSixPendingRows) {
  fill(folder.path());
  form->mainButton().clicked();
  report(Stage::prepareSerena, S::passed, "Prepared");
  report(Stage::initializeProfile, S::failed, std::string(600, 'x'));
  // The error line is taken from the controller's status, not from the failed step's message, so
  // the status has to be set before the result arrives.
  ui.controller.status = "Tunnel ID is required.";
  ASSERT_TRUE(ui.controller.complete("provisionProject", false));
  test::pump(10);
  EXPECT_FALSE(form->running());
  EXPECT_FALSE(form->done());
  EXPECT_EQ(form->panel().summary().get_text(), "Validation stopped \u2014 resolve the failed step and retry.");
  EXPECT_EQ(form->panel().mark().get_icon_name(), glyphIconName("error"));
  EXPECT_EQ(form->panel().errorLabel().get_text(), "Tunnel ID is required.");
  EXPECT_EQ(rowStates(), (std::vector<S>{S::passed, S::failed, S::pending, S::pending, S::pending, S::pending}));
  EXPECT_TRUE(form->panel().get_style_context()->has_class("hb-failed"));
  EXPECT_TRUE(form->nameEntry().get_sensitive());
  EXPECT_TRUE(form->mainButton().get_sensitive());
  EXPECT_FALSE(form->successBox().get_visible());

  form->mainButton().clicked();
  test::pump(5);
  EXPECT_EQ(ui.controller.callCount("provisionProject"), 2u);
  // No report has been sent in the second run, so six pending rows mean that the press itself
  // cleared the old states.
  EXPECT_EQ(rowStates(), std::vector<S>(6, S::pending));
  EXPECT_FALSE(form->panel().errorLabel().get_visible());
  EXPECT_FALSE(form->panel().get_style_context()->has_class("hb-failed"));

  // A failure the fake raises reads the same way.
  ui.controller.status = "Provision MCP project failed";
  // The raised failure carries "gone", but the line below expects the status text.
  ASSERT_TRUE(ui.controller.fail("provisionProject", test::FakeAppController::failure("gone")));
  test::pump(10);
  EXPECT_EQ(form->panel().errorLabel().get_text(), "Provision MCP project failed");
}

TEST_F(ProvisioningDialogTest, ClosedWhileProvisioningLaterReportsAndTheResultChangeNothing) {
  fill(folder.path());
  form->mainButton().clicked();
  // A copy, so that the callback can still be called after the dialog has closed.
  auto onProgress = ui.controller.lastProvisionRequest->onProgress;
  report(Stage::prepareSerena, S::running);
  ui.dialogs().top()->close();  // the scrim, Escape or a page change
  test::pump(10);
  EXPECT_TRUE(shown->done());
  onProgress(ProvisionProgress(Stage::prepareSerena, S::passed, "late"));
  ASSERT_TRUE(ui.controller.complete("provisionProject", true));
  // Runs the frame work that the first report asked for, now that the form's dialog is closed; it
  // must not reopen or disturb anything.
  frames.frame();
  test::pump(10);
  EXPECT_FALSE(ui.dialogs().anyOpen());
}

// The keys are cleared before the second dialog is opened, so this form starts without one. All
// the texts are filled in, which leaves the missing key as the only reason for the disabled
// button.
TEST_F(ProvisioningDialogTest, WithoutKeysTheMainButtonStaysDisabled) {
  ui.dialogs().closeAll();
  ui.controller.creds.clear();
  auto again = showNewMcpProjectDialog(ui.context());
  auto* bare = ui.top<NewMcpProjectForm>();
  ASSERT_NE(bare, nullptr);
  bare->nameEntry().set_text("App");
  bare->folderEntry().set_text(folder.path());
  bare->tunnelIdEntry().set_text("tunnel_abc");
  EXPECT_EQ(bare->credentialCombo().get_active_row_number(), -1);
  EXPECT_FALSE(bare->mainButton().get_sensitive());
}

// Colours of the panel's box and of a passed step, read from pixels.
class ProvisioningColoursTest : public ::testing::TestWithParam<ThemePreference> {};

// A widget drawn by itself (its own CSS background, no window under it).
struct Drawn {
  Cairo::RefPtr<Cairo::ImageSurface> surface;
  // Unpremultiplied colour and alpha at a point.
  std::pair<test::Rgb, int> at(int x, int y) const {
    // Cairo's ARGB32 is a native-endian 32-bit word, so on a little-endian machine the bytes are
    // blue, green, red, alpha. Rows are reached by the stride, which may be larger than width
    // times four.
    const unsigned char* p = surface->get_data() + y * surface->get_stride() + x * 4;
    int a = p[3];
    // A fully transparent pixel has no colour to recover, and the division below would be by zero.
    if (a == 0) return {{0, 0, 0}, 0};
    // Undoes the premultiplication with rounding: a stored 110 at alpha 140 gives (28050 + 70) /
    // 140 = 200.
    auto un = [&](int v) { return (v * 255 + a / 2) / a; };
    return {{un(p[2]), un(p[1]), un(p[0])}, a};
  }
};

// Draws at the allocated size, so the widget must have been laid out first. Nothing behind it is
// painted, which keeps its own translucency measurable in the alpha channel.
Drawn drawAlone(Gtk::Widget& widget) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                             widget.get_allocated_height());
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(widget.gobj(), cr->cobj());
  // Cairo requires a flush before the surface's bytes are read directly.
  surface->flush();
  return {surface};
}

// Opaque pixels of the colour in a drawn widget.
int pixelsNear(Gtk::Widget& widget, ThemeColor color) {
  Drawn drawn = drawAlone(widget);
  int count = 0;
  for (int y = 0; y < widget.get_allocated_height(); ++y) {
    for (int x = 0; x < widget.get_allocated_width(); ++x) {
      auto [rgb, alpha] = drawn.at(x, y);
      // The alpha limit leaves out faint antialiased edges, and the tolerance of 6 absorbs
      // rounding in the rest.
      count += alpha > 200 && rgb.near({color.r, color.g, color.b}, 6) ? 1 : 0;
    }
  }
  return count;
}

// Does not use the dialog fixture because the theme has to be set before the dialog opens.
TEST_P(ProvisioningColoursTest, PanelAndStepColoursFollowTheBrightness) {
  test::DialogStage ui;
  ui.controller.theme = GetParam();
  ui.controller.notify();
  test::pump(20);
  auto shown = showNewMcpProjectDialog(ui.context());
  auto* form = ui.top<NewMcpProjectForm>();
  ASSERT_NE(form, nullptr);
  test::TempDir dir;
  fillForm(*form, "App", dir.path(), "tunnel_x");
  form->mainButton().clicked();
  ui.controller.lastProvisionRequest->onProgress(ProvisionProgress(Stage::prepareSerena, S::passed, "ok"));
  const ThemePalette& palette = ui.context().theme.palette();
  EXPECT_EQ(palette.brightness, GetParam() == ThemePreference::dark ? Brightness::dark : Brightness::light);
  test::pump(300);  // past the theme's cross-fade
  ui.stage->capture();
  auto& panel = form->panel();
  // Six pixels in from the right edge at half height: past the border and still in the padding, so
  // only the box's background is sampled.
  int x = panel.get_allocated_width() - 6, y = panel.get_allocated_height() / 2;
  auto [box, boxAlpha] = drawAlone(panel).at(x, y);
  const ThemeColor idle = palette.surfaceContainerHighest;
  EXPECT_TRUE(box.near({idle.r, idle.g, idle.b}, 3)) << test::toString(box);
  // 0.55 * 255 is 140.25.
  EXPECT_NEAR(boxAlpha, 140, 2);  // 55 %
  // A passed step has one fixed green in both brightnesses, while the pending mark takes its
  // colour from the palette.
  EXPECT_GT(pixelsNear(panel.row(0).glyph(), ThemeColor::rgb(0x4CAF50)), 20);
  EXPECT_GT(pixelsNear(panel.row(1).glyph(), palette.outline), 10);  // pending

  ui.controller.status = "failed";
  ui.controller.lastProvisionRequest->onProgress(ProvisionProgress(Stage::initializeProfile, S::failed, "no"));
  ASSERT_TRUE(ui.controller.complete("provisionProject", false));
  test::pump(300);
  ui.stage->capture();
  auto [failed, failedAlpha] = drawAlone(panel).at(x, y);
  const ThemeColor container = palette.errorContainer;
  EXPECT_TRUE(failed.near({container.r, container.g, container.b}, 3)) << test::toString(failed);
  EXPECT_NEAR(failedAlpha, 140, 2);
  // The middle of the top row of pixels, where the border is drawn over the box's own background.
  auto [border, borderAlpha] = drawAlone(panel).at(panel.get_allocated_width() / 2, 0);
  // The error colour at 55 % over the container at 55 %.
  EXPECT_NEAR(borderAlpha, 203, 3);
  // Blends the border over the background and divides by the combined alpha, to match the
  // unpremultiplied colour read above. With 200 over 100: (110 + 24.75) / 0.7975 + 0.5, cut to
  // 169.
  auto over = [](int top, int under) {
    return static_cast<int>((top * 0.55 + under * 0.55 * 0.45) / (1 - 0.45 * 0.45) + 0.5);
  };
  EXPECT_TRUE(border.near(
      {over(palette.error.r, container.r), over(palette.error.g, container.g), over(palette.error.b, container.b)}, 4))
      << test::toString(border);
  EXPECT_GT(pixelsNear(panel.row(1).glyph(), palette.error), 20);
  EXPECT_GT(pixelsNear(panel.mark(), palette.error), 10);
}

INSTANTIATE_TEST_SUITE_P(Brightness, ProvisioningColoursTest,
                         ::testing::Values(ThemePreference::light, ThemePreference::dark));

TEST(AdjustmentAnimationTest, EasesToAnEndReadAgainEachFrameAndJumpsWithAnimationsOff) {
  test::initUi();
  // The curve is 1 - (1 - t) cubed, so halfway in time gives 1 - 0.125 = 0.875; a time past the
  // end is held at 1.
  EXPECT_DOUBLE_EQ(AdjustmentAnimation::easeOutCubic(0), 0);
  EXPECT_DOUBLE_EQ(AdjustmentAnimation::easeOutCubic(0.5), 0.875);
  EXPECT_DOUBLE_EQ(AdjustmentAnimation::easeOutCubic(2), 1);

  Gtk::ScrolledWindow scroller;
  scroller.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  Gtk::Box content(Gtk::ORIENTATION_VERTICAL, 0);
  for (int i = 0; i < 40; ++i) content.pack_start(*Gtk::make_managed<Gtk::Label>("line"), Gtk::PACK_SHRINK);
  scroller.add(content);
  test::OffscreenStage stage(scroller, 300, 200);
  stage.capture();
  auto adjustment = scroller.get_vadjustment();
  // The view is 200 high, so this guarantees a real distance to scroll; with short content every
  // end position would be 0.
  ASSERT_GT(adjustment->get_upper(), 400);
  AdjustmentAnimation animation(scroller, adjustment);

  test::setAnimations(false);
  animation.animateToEnd();
  // With animations off the end is reached inside the call itself, without a frame.
  EXPECT_FALSE(animation.running());
  EXPECT_DOUBLE_EQ(adjustment->get_value(), adjustment->get_upper() - adjustment->get_page_size());

  adjustment->set_value(0);
  test::setAnimations(true);
  animation.animateToEnd();
  EXPECT_TRUE(animation.running());
  // Content added while it runs is reached too.
  for (int i = 0; i < 20; ++i) content.pack_start(*Gtk::make_managed<Gtk::Label>("more"), Gtk::PACK_SHRINK);
  content.show_all();
  std::vector<double> seen;
  ASSERT_TRUE(test::runUntil(
      [&] {
        // Drawing on each turn lays out the added labels, so the adjustment's range grows while
        // the animation runs.
        stage.capture();
        seen.push_back(adjustment->get_value());
        return !animation.running();
      },
      3000));
  test::setAnimations(false);
  EXPECT_DOUBLE_EQ(adjustment->get_value(), adjustment->get_upper() - adjustment->get_page_size());
  // Looks for at least one sample strictly between start and end. The margin of 1 keeps a value
  // that has practically arrived from counting as movement.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](double v) {
    return v > 0 && v < adjustment->get_upper() - adjustment->get_page_size() - 1;
  }));  // it moved through, not jumped
}

// Done in a window where the form scrolls, scrolled to its end with the
// scroll bar shown: the validation box and the success box are whole beside
// the bar, their right border and corners drawn as their left ones, in both
// brightnesses.
TEST(ProvisioningLayoutTest, TheBoxesAreWholeBesideTheScrollBar) {
  for (auto preference : {ThemePreference::light, ThemePreference::dark}) {
    SCOPED_TRACE(preference == ThemePreference::dark ? "dark" : "light");
    test::DialogStage ui(1320, 820);
    ui.root->theme().setPreference(preference);
    auto shown = showNewMcpProjectDialog(ui.context());
    auto* form = ui.top<NewMcpProjectForm>();
    ASSERT_NE(form, nullptr);
    test::TempDir dir;
    fillForm(*form, "My App", dir.path(), "tunnel_abc123");
    form->mainButton().clicked();
    for (ProvisionStage stage : provisionStagesInOrder()) {
      ui.controller.lastProvisionRequest->onProgress(ProvisionProgress(stage, S::passed, "Passed"));
    }
    ASSERT_TRUE(ui.controller.complete("provisionProject", true));
    ASSERT_TRUE(ui.reachable(form->mainButton()));
    Gtk::ScrolledWindow& scroller = form->scroller();
    auto adjustment = scroller.get_vadjustment();
    // The comparison means nothing unless the form overflows, so these conditions are asserted
    // before any pixel is read.
    ASSERT_GT(adjustment->get_upper(), adjustment->get_page_size() + 1) << "the form scrolls";
    adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
    test::pump(100);
    auto shot = ui.stage->capture();
    Gtk::Scrollbar& bar = *scroller.get_vscrollbar();
    int start = 0, end = 0;
    bar.get_slider_range(start, end);
    ASSERT_GT(end, start) << "the scroll bar shows";
    int barX = 0, barY = 0, top = 0, scrollerX = 0;
    // All positions are converted to the root's coordinates, the ones used to read pixels from the
    // screenshot.
    ASSERT_TRUE(bar.translate_coordinates(*ui.root, 0, 0, barX, barY));
    ASSERT_TRUE(scroller.translate_coordinates(*ui.root, 0, 0, scrollerX, top));
    const int bottom = top + scroller.get_allocated_height();
    for (Gtk::Widget* box :
         {static_cast<Gtk::Widget*>(&form->panel()), static_cast<Gtk::Widget*>(&form->successBox())}) {
      int x = 0, y = 0;
      ASSERT_TRUE(box->translate_coordinates(*ui.root, 0, 0, x, y));
      const int w = box->get_allocated_width(), h = box->get_allocated_height();
      EXPECT_LE(x + w, barX) << "the box ends before the bar";
      int compared = 0, different = 0;
      // Only rows inside the visible part of the scroller are compared. A box from 100 to 500 in a
      // view from 160 to 700 is read from row 160 to row 499.
      for (int row = std::max(y, top); row < std::min(y + h, bottom); ++row) {
        for (int k = 0; k < 12; ++k) {  // the border and the corners' curve, inside the box's padding
          ++compared;
          // Curves are antialiased a level apart on either side.
          different += test::pixelOf(shot, x + k, row).near(test::pixelOf(shot, x + w - 1 - k, row), 2) ? 0 : 1;
        }
      }
      // At 12 pairs a row this needs at least 41 visible rows, so a box scrolled out of view
      // cannot pass by having nothing to compare.
      EXPECT_GT(compared, 12 * 40);
      EXPECT_EQ(different, 0);
    }
    // The checks above do not end the test when they fail, so the picture is also saved for a
    // failed comparison.
    test::saveScreenshot(
        shot, std::string("new-project-scrolled-") + (preference == ThemePreference::dark ? "dark" : "light"));
  }
}

// The Create tunnel button stands centred on the tunnel ID field beside it.
TEST_F(ProvisioningDialogTest, CreateTunnelIsCentredOnTheTunnelIdField) {
  ui.stage->capture();
  Gtk::Button& button = form->createTunnelButton();
  // Takes the first child of the button's parent as the field; the last check confirms that the
  // tunnel ID entry is really inside it.
  Gtk::Widget& field = *button.get_parent()->get_children().front();
  int bx = 0, by = 0, fx = 0, fy = 0;
  ASSERT_TRUE(button.translate_coordinates(*ui.root, 0, 0, bx, by));
  ASSERT_TRUE(field.translate_coordinates(*ui.root, 0, 0, fx, fy));
  // If both had the same height, aligned tops would look like centring too, so the heights must
  // differ for the next check to prove anything.
  EXPECT_GT(field.get_allocated_height(), button.get_allocated_height());
  // Dividing by 2.0 keeps the half pixel of an odd height, and the tolerance allows for rounding
  // to whole pixels.
  EXPECT_NEAR(by + button.get_allocated_height() / 2.0, fy + field.get_allocated_height() / 2.0, 1.0);
  EXPECT_TRUE(form->tunnelIdEntry().is_ancestor(field));
}

TEST(NewProjectLauncherTest, TheProjectsPageOpensTheDialog) {
  test::DialogStage ui;
  Gtk::Widget* page = buildSectionPage(ShellSection::projects, ui.context());
  // Takes ownership before the assertions, so the page is freed on an early return too. Being
  // declared after ui, it is destroyed while the stage still exists.
  std::unique_ptr<Gtk::Widget> held(page);
  auto* projects = dynamic_cast<ProjectsPage*>(page);
  ASSERT_NE(projects, nullptr);
  projects->newMcpProjectButton().button().clicked();
  test::pump(5);
  EXPECT_NE(ui.top<NewMcpProjectForm>(), nullptr);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
