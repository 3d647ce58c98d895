/*
 * Drives the project editor dialog and the language picker it opens through a real widget tree,
 * with a fake controller in place of the application's services. A test opens a dialog as a task,
 * works its widgets, then completes or fails a pending controller call by name so that the waiting
 * code goes on. The outcome is read from the widgets, from the calls the controller recorded and
 * from whether the task is done. The order of answers matters: an editor for an existing project
 * does not appear until its language load has been answered, and a save sends the languages before
 * the project record.
 */
#include "widgets/project_editor_dialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/harbright_app.h"
#include "core/errors.h"
#include "fakes/fake_app_controller.h"
#include "features/shell/manager_shell.h"
#include "support/accessible_texts.h"
#include "support/dialog_content.h"
#include "support/loop.h"
#include "support/project_fixtures.h"
#include "support/ui_harness.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using test::FakeAppController;
using test::OffscreenStage;
using Texts = std::vector<std::string>;

// The controller and the clock are handed to the app, so they are declared before it and outlive
// it. The page token stands for the page that opens the editor and can be disposed by a test while
// a dialog is still on its way.
class ManagerDialogsTest : public ::testing::Test {
 protected:
  // The toolkit has to be started before a widget is built, and the default language is installed
  // before the app so that the English texts compared below hold.
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
    // The order counts: "env" stands first and is what an editor falls back to when the project
    // names no credential that exists, while "c-2" is there to prove that a stored choice wins
    // over that fallback.
    controller.creds = {RuntimeCredential("env", "OpenAI", "CONTROL_PLANE_API_KEY", "sk-a••••", true, true),
                        RuntimeCredential("c-2", "OpenAI", "Work", "sk-b••••", false, true)};
    HarbrightApp::Options options;
    options.shell = ManagerShell::build;
    // The app reads this clock instead of the system's, which lets a test fix the wall time that
    // becomes a new project's id.
    options.clock = &clock;
    root = std::make_unique<HarbrightApp>(controller, std::move(options));
    stage = std::make_unique<OffscreenStage>(*root, 1100, 760);
  }
  // The stage was built on the app, so it goes first; the reverse order would leave it referring
  // to a destroyed app.
  void TearDown() override {
    stage.reset();
    root.reset();
  }

  UiContext& context() { return root->context(); }
  // Looks at the topmost dialog alone: with the picker open over the editor it finds the picker,
  // and the editor again once the picker has closed. Callers check for null before they use the
  // result.
  template <typename Content>
  Content* top() {
    return test::topDialogContent<Content>(root->dialogs());
  }
  // Opens the editor; the page's life is held by the test.
  Task<void> openEditor(ProjectEditorOptions options) {
    // The caller's lifetime is set here for every editor the tests open, so disposing of the page
    // token reaches a dialog that is still waiting for its languages.
    options.caller = page->lifetime();
    return showProjectEditorDialog(context(), std::move(options));
  }

  FakeAppController controller;
  VirtualClock clock;
  std::unique_ptr<HarbrightApp> root;
  std::unique_ptr<OffscreenStage> stage;
  // Replaced by a new token after a test has disposed of it, since a disposed one would keep later
  // editors from opening.
  std::unique_ptr<LifeToken> page = std::make_unique<LifeToken>();
};

// Works the field alone, outside an editor, and records what its callback receives. An absent
// selection means automatic detection; a present set, even an empty one, means an explicit choice.
TEST_F(ManagerDialogsTest, TheFieldShowsAutoDetectKnownLabelsInOrderThenSortedCustomIds) {
  std::vector<OptionalLanguageSet> changes;
  auto* field = Gtk::make_managed<ProjectLanguageField>(context(), std::nullopt, true,
                                                        [&](OptionalLanguageSet s) { changes.push_back(s); });
  // The field is not put into a container that would take over the managed widget, so the test
  // owns it and deletes it at the end.
  std::unique_ptr<Gtk::Widget> held(field);
  EXPECT_EQ(field->chipTexts(), Texts{"Auto detect"});
  // Dart and Python are known ids: they show their labels and come first, in the order of the
  // known list. Carbon and zig are not known, so they follow as typed, sorted among themselves.
  field->update(ProjectLanguageSet{"zig", "python", "dart", "Carbon"}, true);
  EXPECT_EQ(field->chipTexts(), (Texts{"Dart / Flutter", "Python", "Carbon", "zig"}));
  // An empty set shows no chip at all, where the absent selection above showed "Auto detect"; the
  // two must not be mixed up.
  field->update(ProjectLanguageSet{}, true);
  EXPECT_TRUE(field->chipTexts().empty());
  EXPECT_EQ(field->frame().get_accessible()->get_name(), "Project languages");

  // Disabled: the disabled look, and a press opens nothing.
  field->update(std::nullopt, false);
  EXPECT_FALSE(field->frame().get_sensitive());
  // The press is sent from code and emits the signal even on an insensitive button, so this also
  // shows that the field itself refuses to open the picker.
  field->frame().clicked();
  EXPECT_FALSE(root->dialogs().anyOpen());

  // Enabled: the picker opens with the selection; Apply reaches the callback.
  field->update(ProjectLanguageSet{"go"}, true);
  field->frame().clicked();
  auto* picker = top<ProjectLanguagePicker>();
  ASSERT_NE(picker, nullptr);
  EXPECT_FALSE(picker->autoDetect());
  EXPECT_TRUE(picker->check(3).get_active());  // Go
  picker->check(2).set_active(true);           // Python
  picker->applyButton().clicked();
  test::pump(10);
  ASSERT_EQ(changes.size(), 1u);
  // The callback gets the whole new selection and not just the change: go was there already,
  // python was ticked, and both arrive.
  EXPECT_EQ(changes[0], (ProjectLanguageSet{"go", "python"}));

  // Automatic detection gives an absent selection; cancelling calls nothing.
  field->frame().clicked();
  // Languages are chosen when this picker opens, yet switching to automatic detection makes the
  // applied value absent and not a set of the ids still ticked.
  top<ProjectLanguagePicker>()->autoDetectSwitch().set_active(true);
  top<ProjectLanguagePicker>()->applyButton().clicked();
  test::pump(10);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1], std::nullopt);
  field->frame().clicked();
  top<ProjectLanguagePicker>()->cancelButton().clicked();
  test::pump(10);
  // Still the two earlier changes, so cancelling did not report the old selection once more.
  EXPECT_EQ(changes.size(), 2u);
}

// The chips are drawn pieces of one button, so their texts are offered as that button's
// description. The test follows the description through changes of selection and of language.
TEST_F(ManagerDialogsTest, TheLanguageFieldReadsItsChipsToAssistiveTechnology) {
  auto project = test::projectRecord("7", "App", "/work/app");
  auto editing = openEditor({.project = project});
  // The editor waits for this answer before it opens; an empty list from the store is shown as
  // automatic detection.
  controller.complete("loadProjectLanguages", std::vector<std::string>{});
  test::pump(10);
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  ASSERT_NE(editor->languageField(), nullptr);
  auto& frame = editor->languageField()->frame();
  // Reads the description anew at each call, so the checks below see the text as it stands after
  // each update.
  auto description = [&] { return std::string(frame.get_accessible()->get_description()); };
  EXPECT_EQ(frame.get_accessible()->get_name(), "Project languages");
  EXPECT_EQ(description(), "Auto detect");
  stage->capture();
  EXPECT_EQ(test::unreadableLabels(*editor), Texts{});

  // Changed in place as the chips change.
  editor->languageField()->update(ProjectLanguageSet{"go", "python", "zig"}, true);
  // Python comes before Go because the known list has it that way; sorting by name would have put
  // Go first. The custom id follows the known ones.
  EXPECT_EQ(description(), "Python, Go, zig");
  stage->capture();
  EXPECT_EQ(test::unreadableLabels(*editor), Texts{});
  editor->languageField()->update(ProjectLanguageSet{}, true);
  // The description is emptied together with the chips; a text left over from the previous
  // selection would be read out wrongly.
  EXPECT_EQ(description(), "");
  root->dialogs().closeAll();

  // In the interface's language.
  AppLocalizations::install(AppLocalizations("th"));
  auto* field = Gtk::make_managed<ProjectLanguageField>(context(), std::nullopt, true, [](OptionalLanguageSet) {});
  std::unique_ptr<Gtk::Widget> held(field);
  // Guards the comparison below: if the Thai catalogue gave the English text, the check would pass
  // without proving that the language was used.
  ASSERT_NE(AppLocalizations("th").t("autoDetect"), "Auto detect");
  EXPECT_EQ(std::string(field->frame().get_accessible()->get_description()), AppLocalizations("th").t("autoDetect"));
  // The installed language is shared by the whole process and not held by the fixture, so it is
  // put back here.
  AppLocalizations::install(std::nullopt);
}

// Opens the picker directly, without a field. The row numbers are places in the known list: the
// test expects Kotlin at 7 and Vue at 15.
TEST_F(ManagerDialogsTest, PickerTogglesAddsTypedIdsAndEnablesApplyOnlyWithAChoice) {
  // The picker is already on screen when the call returns, while its result stays open until a
  // button is pressed. An absent starting value turns automatic detection on.
  auto result = _showProjectLanguagePicker(context(), std::nullopt);
  auto* picker = top<ProjectLanguagePicker>();
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->autoDetectSwitch().get_accessible()->get_name(), "Auto detect from project files");
  EXPECT_TRUE(picker->autoDetect());
  EXPECT_FALSE(picker->check(0).get_sensitive());
  EXPECT_FALSE(picker->customEntry().get_sensitive());
  EXPECT_FALSE(picker->addButton().get_sensitive());
  EXPECT_EQ(picker->addButton().get_tooltip_text(), "Add language");
  // Automatic detection is a complete choice by itself, so Apply is enabled although no language
  // is ticked.
  EXPECT_TRUE(picker->applyButton().get_sensitive());

  picker->autoDetectSwitch().set_active(false);
  EXPECT_TRUE(picker->check(0).get_sensitive());
  EXPECT_FALSE(picker->applyButton().get_sensitive());  // nothing chosen yet

  // Enter in the field: Kotlin ticks the known row, the bad piece is dropped.
  picker->customEntry().set_text("Kotlin, my-lang;x");
  picker->customEntry().activate();
  // The text is split at the comma and the blank but not at the semicolon. So "Kotlin" is matched
  // to its known row, while "my-lang;x" stays one piece and is dropped whole: neither half turns
  // up among the chips below.
  EXPECT_TRUE(picker->check(7).get_active());
  EXPECT_EQ(picker->customEntry().get_text(), "");
  EXPECT_TRUE(picker->applyButton().get_sensitive());
  // Blanks separate ids as well. Vue matches its known row whatever its case, and the two ids
  // outside the known list become chips.
  picker->customEntry().set_text("Vue zig mojo");
  picker->addButton().clicked();
  EXPECT_TRUE(picker->check(15).get_active());
  // Typed as zig, mojo and shown as mojo, zig: the chips are sorted and do not keep the order of
  // typing.
  EXPECT_EQ(picker->customChipIds(), (Texts{"mojo", "zig"}));
  EXPECT_TRUE(picker->customChips().get_visible());

  // Unticking and deleting a chip remove the ids.
  picker->check(7).set_active(false);
  // The choice is one set made of the ticked rows and the custom chips. Kotlin has left it, vue
  // comes from row 15 in its lower-case form, and mojo and zig come from the chips.
  EXPECT_EQ(picker->chosen(), (ProjectLanguageSet{"mojo", "vue", "zig"}));

  // Automatic detection on again disables the rows, the field and the chips.
  picker->autoDetectSwitch().set_active(true);
  EXPECT_FALSE(picker->check(15).get_sensitive());
  for (Gtk::Widget* chip : picker->customChips().get_children()) EXPECT_FALSE(chip->get_sensitive());
  // Switching detection on and off again must not lose what was chosen before; the result below
  // still holds the same three ids.
  picker->autoDetectSwitch().set_active(false);

  picker->applyButton().clicked();
  // The result is ready as soon as the button's handler returns, with no need to run the loop in
  // between.
  ASSERT_TRUE(result.done());
  ASSERT_TRUE(result.result().has_value());
  EXPECT_FALSE(result.result()->autoDetect);
  EXPECT_EQ(result.result()->languages, (ProjectLanguageSet{"mojo", "vue", "zig"}));
}

// Both ways of dismissing the picker must give the same answer, so one body runs for each.
TEST_F(ManagerDialogsTest, PickerClosedByTheScrimOrCancelGivesNothing) {
  for (bool byScrim : {true, false}) {
    auto result = _showProjectLanguagePicker(context(), ProjectLanguageSet{"rust"});
    auto* picker = top<ProjectLanguagePicker>();
    ASSERT_NE(picker, nullptr);
    // A row is ticked first so that there is a change to throw away; with nothing changed, a
    // picker that leaked its state would go unnoticed.
    picker->check(1).set_active(true);
    if (byScrim) {
      root->dialogs().top()->close();  // what a press on the scrim does
    } else {
      picker->cancelButton().clicked();
    }
    ASSERT_TRUE(result.done());
    // An absent result means dismissed. It differs from an applied choice, which is a present
    // value with its own autoDetect flag, so a caller can tell "no change" from "detect".
    EXPECT_EQ(result.result(), std::nullopt);
  }
}

// An editor opened with a folder and no project is an import: it fills in defaults and asks the
// controller for no languages.
TEST_F(ManagerDialogsTest, ImportOpensAddManagedProjectWithTheFoldersValues) {
  // The path of the tunnel client in the snapshot becomes the default executable; without a
  // snapshot the editor uses the bare command name, as the next test shows.
  controller.snap = ManagerSnapshot(ManagerSnapshot::Fields{.tunnelClientPath = "/opt/tc/tunnel-client"});
  auto done = openEditor({.initialPath = "/home/user/api/"});
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->title().get_text(), "Add managed project");
  // The name is the last part of the folder with the trailing slash ignored, so "/home/user/api/"
  // gives "api", while the path field keeps the folder exactly as given.
  EXPECT_EQ(editor->nameEntry().get_text(), "api");
  EXPECT_EQ(editor->pathEntry().get_text(), "/home/user/api/");
  EXPECT_EQ(editor->tunnelProfileEntry().get_text(), "serena-local");
  EXPECT_EQ(editor->tunnelExecutableEntry().get_text(), "/opt/tc/tunnel-client");
  EXPECT_TRUE(editor->autoStartSwitch().get_active());
  EXPECT_TRUE(editor->autoRestartSwitch().get_active());
  EXPECT_EQ(editor->selectedCredentialId(), "env");
  EXPECT_EQ(editor->credentialCombo().get_active_text(), "CONTROL_PLANE_API_KEY (OpenAI · environment)");
  // The language field belongs to existing projects; code that uses it has to expect null for an
  // import.
  EXPECT_EQ(editor->languageField(), nullptr);
  EXPECT_EQ(controller.callCount("loadProjectLanguages"), 0u);
  EXPECT_EQ(editor->nameEntry().get_accessible()->get_name(), "Project name");
  EXPECT_EQ(editor->folderButton().get_tooltip_text(), "Project folder");
  editor->cancelButton().clicked();
  EXPECT_TRUE(done.done());
}

TEST_F(ManagerDialogsTest, ANewProjectWithoutAFolderOrSnapshotOrCredentials) {
  // With no credentials there is nothing to fall back to, so the selected id is absent and not an
  // empty text.
  controller.creds.clear();
  auto done = openEditor({});
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->nameEntry().get_text(), "New Project");
  EXPECT_EQ(editor->pathEntry().get_text(), "");
  EXPECT_EQ(editor->tunnelExecutableEntry().get_text(), "tunnel-client");
  EXPECT_EQ(editor->selectedCredentialId(), std::nullopt);
  root->dialogs().closeAll();

  // The root folder names a project with the empty text, not "New Project".
  auto rooted = openEditor({.initialPath = "/"});
  EXPECT_EQ(top<ProjectEditor>()->nameEntry().get_text(), "");
}

// Each case opens the same project and answers the pending language load in its own way. A failed
// load still opens the editor, with its error shown; a page that has gone leaves it unopened.
TEST_F(ManagerDialogsTest, EditingLoadsTheLanguagesFirstAndSelectsTheStoredCredential) {
  struct Case {
    // The answer runs after the editor has been asked for, so a case decides what the waiting
    // opener finds.
    const char* name;
    std::function<void()> answer;
    std::optional<Texts> chips;  // none: no dialog
    std::string error;
  };
  // The blanks around the path are deliberate: the load is expected to receive "/work/app" without
  // them.
  auto project = test::projectRecord("7", "App", " /work/app ");
  const Case cases[] = {
      {"list",
       [&] {
         controller.complete("loadProjectLanguages", std::vector<std::string>{"python", "zig"});
       },
       Texts{"Python", "zig"}, ""},
      {"empty", [&] { controller.complete("loadProjectLanguages", std::vector<std::string>{}); }, Texts{"Auto detect"},
       ""},
      {"failed",
       [&] {
         // The words "Bad state:" stand in the middle of the message on purpose. The label must
         // show the message unchanged, without cutting anything up to those words.
         controller.fail("loadProjectLanguages",
                         std::make_exception_ptr(StateError("Could not read Bad state: project.yml")));
       },
       Texts{"Auto detect"}, "Could not read Bad state: project.yml"},
      {"page gone",
       [&] {
         // The page goes while the load is pending, so the answer finds no one to show the editor
         // to. This case has to stay last: the token remains disposed until a new one is made
         // after the loop.
         page->dispose();
         controller.complete("loadProjectLanguages", std::vector<std::string>{"go"});
       },
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = openEditor({.project = project});
    EXPECT_FALSE(root->dialogs().anyOpen());  // not before the languages
    EXPECT_EQ(controller.calls.back().detail, "/work/app");
    c.answer();
    test::pump(5);
    if (!c.chips) {
      EXPECT_FALSE(root->dialogs().anyOpen());
      // The task must also finish when no dialog is shown; otherwise its caller would wait for
      // ever.
      EXPECT_TRUE(done.done());
      continue;
    }
    auto* editor = top<ProjectEditor>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->title().get_text(), "Edit project");
    ASSERT_NE(editor->languageField(), nullptr);
    EXPECT_EQ(editor->languageField()->chipTexts(), *c.chips);
    // The label is visible exactly when the case expects an error, so an empty error line takes no
    // room.
    EXPECT_EQ(editor->errorLabel().get_visible(), !c.error.empty());
    EXPECT_EQ(editor->errorLabel().get_text(), c.error);
    // The credential the project names no longer exists: the first one.
    EXPECT_EQ(editor->selectedCredentialId(), "env");
    root->dialogs().closeAll();
  }

  // The last case disposed of the old token, and an editor opened with it would not appear.
  page = std::make_unique<LifeToken>();
  auto withCredential = project.fields();
  withCredential.runtimeCredentialId = "c-2";
  withCredential.projectPath = "   ";  // no folder: no language load
  auto done = openEditor({.project = ProjectProfile(withCredential)});
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->selectedCredentialId(), "c-2");
}

// Follows a save through both of its steps, first failing the languages and then failing the
// record, to show that the first keeps the dialog open and the second does not.
TEST_F(ManagerDialogsTest, SavingDisablesOnlyThePathLanguagesAndAutoRestartAndIgnoresASecondPress) {
  auto project = test::projectRecord("7", "App");
  auto done = openEditor({.project = project});
  controller.complete("loadProjectLanguages", std::vector<std::string>{"python"});
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  editor->saveButton().clicked();
  // This press emits the signal although the button is insensitive by now, so it is the saving
  // state that has to refuse it. Without that, the languages would be sent twice.
  editor->saveButton().clicked();
  EXPECT_EQ(controller.callCount("saveProjectLanguages"), 1u);
  ASSERT_TRUE(controller.lastSavedLanguages.has_value());
  EXPECT_EQ(*controller.lastSavedLanguages, (std::vector<std::string>{"python"}));
  EXPECT_TRUE(editor->saving());
  // The controls whose values take part in the language save or depend on the folder are locked
  // first; those expected to stay usable are listed after the spinner.
  EXPECT_FALSE(editor->pathEntry().get_sensitive());
  EXPECT_FALSE(editor->folderButton().get_sensitive());
  EXPECT_FALSE(editor->languageField()->frame().get_sensitive());
  EXPECT_FALSE(editor->autoRestartSwitch().get_sensitive());
  EXPECT_FALSE(editor->saveButton().get_sensitive());
  EXPECT_TRUE(editor->saveSpinner().get_visible());
  EXPECT_TRUE(editor->nameEntry().get_sensitive());
  EXPECT_TRUE(editor->tunnelProfileEntry().get_sensitive());
  EXPECT_TRUE(editor->tunnelExecutableEntry().get_sensitive());
  EXPECT_TRUE(editor->credentialCombo().get_sensitive());
  EXPECT_TRUE(editor->autoStartSwitch().get_sensitive());
  EXPECT_TRUE(editor->cancelButton().get_sensitive());

  // A failed language save keeps the dialog open with the status line.
  controller.status = "Project folder was not found: /work/app";
  controller.complete("saveProjectLanguages", false);
  test::pump(5);
  ASSERT_TRUE(root->dialogs().anyOpen());
  EXPECT_FALSE(editor->saving());
  EXPECT_TRUE(editor->pathEntry().get_sensitive());
  EXPECT_EQ(editor->errorLabel().get_text(), "Project folder was not found: /work/app");
  // The record is not sent when the languages could not be stored, so a failed first step leaves
  // the project as it was.
  EXPECT_EQ(controller.callCount("saveProject"), 0u);

  // Then the record, and the dialog closes whatever the save gives.
  editor->autoRestartSwitch().set_active(true);
  editor->saveButton().clicked();
  // The old error goes as soon as the new attempt starts, before its answer is known.
  EXPECT_FALSE(editor->errorLabel().get_visible());
  controller.complete("saveProjectLanguages", true);
  test::pump(5);
  ASSERT_TRUE(controller.lastSavedProject.has_value());
  EXPECT_EQ(controller.lastSavedProject->id(), "7");
  EXPECT_TRUE(controller.lastSavedProject->autoRestart());
  // The project names a credential that does not exist, so the record is saved with the one the
  // editor had selected instead.
  EXPECT_EQ(controller.lastSavedProject->runtimeCredentialId(), "env");
  // The languages are stored but the record is still pending, and the dialog waits for it.
  EXPECT_TRUE(root->dialogs().anyOpen());
  controller.fail("saveProject", std::make_exception_ptr(AppError("disk full")));
  test::pump(5);
  EXPECT_FALSE(root->dialogs().anyOpen());
  EXPECT_TRUE(done.done());
}

TEST_F(ManagerDialogsTest, ANewProjectSkipsTheLanguagesAndTakesTheWallClockAsItsId) {
  // The id is this instant counted in microseconds and written as decimal digits, so the expected
  // text below is the same number.
  clock.setWallTime(std::chrono::system_clock::time_point(std::chrono::microseconds(1765862400123456)));
  auto done = openEditor({.initialPath = "/srv/<b>&amp;"});
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  // The folder's name looks like markup and must reach the field and the record character by
  // character, neither parsed nor escaped.
  EXPECT_EQ(editor->nameEntry().get_text(), "<b>&amp;");
  editor->saveButton().clicked();
  EXPECT_EQ(controller.callCount("saveProjectLanguages"), 0u);
  ASSERT_TRUE(controller.lastSavedProject.has_value());
  EXPECT_EQ(controller.lastSavedProject->id(), "1765862400123456");
  EXPECT_EQ(controller.lastSavedProject->name(), "<b>&amp;");
  controller.complete("saveProject");
  test::pump(5);
  EXPECT_FALSE(root->dialogs().anyOpen());
}

// Goes through the reasons for refusing a save: a blank name or path is refused without a word, a
// profile name in use by another project with a message.
TEST_F(ManagerDialogsTest, BlankNameOrPathAndAClashingProfileSaveNothing) {
  // The stored profile differs from the editor's default "serena-local" in case alone, so the
  // clash proves that names are compared without regard to case.
  controller.projects = {test::projectRecord("1", "Other <i>", "/other", "Serena-Local")};
  auto done = openEditor({.initialPath = "/work/api"});
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  editor->nameEntry().set_text("  ");
  editor->saveButton().clicked();
  editor->nameEntry().set_text("api");
  // A tab counts as blank just as spaces do.
  editor->pathEntry().set_text("\t");
  editor->saveButton().clicked();
  EXPECT_FALSE(editor->errorLabel().get_visible());
  editor->pathEntry().set_text("/work/api");
  editor->saveButton().clicked();
  EXPECT_EQ(controller.callCount("saveProject"), 0u);
  EXPECT_FALSE(editor->saving());
  // The message quotes the profile as the editor has it and the project's name as plain text, with
  // the angle brackets intact.
  EXPECT_EQ(editor->errorLabel().get_text(), "Tunnel profile 'serena-local' is already used by project 'Other <i>'.");

  // A discovered project of that name is no clash: saving adopts it.
  controller.answers["isDiscoveredProject"] = true;
  editor->saveButton().clicked();
  EXPECT_EQ(controller.callCount("saveProject"), 1u);
}

// The folder chooser answers later than the press, so each round completes it separately:
// cancelled, chosen, and chosen after the dialog has closed.
TEST_F(ManagerDialogsTest, TheFolderButtonReplacesThePathOnlyWithAChosenFolderWhileOpen) {
  auto done = openEditor({.initialPath = "/first"});
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  editor->folderButton().clicked();
  // An absent folder means that the chooser was cancelled; the path must stay and not be emptied.
  controller.complete("pickDirectory", std::optional<std::string>());
  EXPECT_EQ(editor->pathEntry().get_text(), "/first");
  editor->folderButton().clicked();
  controller.complete("pickDirectory", std::optional<std::string>("/second"));
  EXPECT_EQ(editor->pathEntry().get_text(), "/second");
  EXPECT_EQ(editor->nameEntry().get_text(), "first");  // the name is left alone
  editor->folderButton().clicked();
  // The dialog closes while the chooser is still open. The answer that follows must not reach the
  // destroyed path field.
  root->dialogs().closeAll();
  controller.complete("pickDirectory", std::optional<std::string>("/late"));  // nothing to touch
  EXPECT_TRUE(done.done());
}

// A failed load leaves an error in the editor; choosing languages by hand settles the matter, so
// the error has to go without a save.
TEST_F(ManagerDialogsTest, AChangedLanguageSelectionClearsTheErrorAndIsSaved) {
  auto done = openEditor({.project = test::projectRecord("7", "App")});
  controller.fail("loadProjectLanguages", std::make_exception_ptr(StateError("unreadable")));
  auto* editor = top<ProjectEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->errorLabel().get_text(), "unreadable");
  editor->languageField()->frame().clicked();
  auto* picker = top<ProjectLanguagePicker>();
  ASSERT_NE(picker, nullptr);
  picker->autoDetectSwitch().set_active(false);
  picker->customEntry().set_text("zig");
  picker->customEntry().activate();
  picker->check(2).set_active(true);
  picker->applyButton().clicked();
  test::pump(5);
  // The same editor is on top again, not a new one, so the other fields have kept what was typed.
  EXPECT_EQ(top<ProjectEditor>(), editor);
  EXPECT_FALSE(editor->errorLabel().get_visible());
  EXPECT_EQ(editor->languageField()->chipTexts(), (Texts{"Python", "zig"}));
  editor->saveButton().clicked();
  EXPECT_EQ(*controller.lastSavedLanguages, (std::vector<std::string>{"python", "zig"}));
}

// Takes both dialogs through three looks and also checks that no pixel shows one of the toolkit's
// own colours, which would mean that a widget escaped the theme.
TEST_F(ManagerDialogsTest, EditorAndPickerScreenshots) {
  controller.snap = ManagerSnapshot(ManagerSnapshot::Fields{});
  struct Case {
    ThemePreference theme;
    const char* locale;
    const char* name;
  };
  const Case cases[] = {{ThemePreference::light, "en", "light"},
                        {ThemePreference::dark, "en", "dark"},
                        {ThemePreference::light, "th", "thai"}};
  for (const auto& c : cases) {
    // The preference is set in the controller and on the running theme, so that both agree on the
    // look being drawn.
    controller.theme = c.theme;
    AppLocalizations::install(AppLocalizations(c.locale));
    root->theme().setPreference(c.theme);
    auto done = openEditor({.project = test::projectRecord("7", "App")});
    controller.complete("loadProjectLanguages", std::vector<std::string>{"python", "typescript", "zig"});
    test::pump(20);
    test::saveScreenshot(stage->capture(), std::string("project-editor-") + c.name);
    // The description of the pixels found is empty when there are none; otherwise the failure
    // prints what and where.
    EXPECT_EQ(test::describe(test::toolkitColouredPixels(*stage)), "") << "editor " << c.name;
    top<ProjectEditor>()->languageField()->frame().clicked();
    top<ProjectLanguagePicker>()->autoDetectSwitch().set_active(false);
    test::pump(20);
    test::saveScreenshot(stage->capture(), std::string("language-picker-") + c.name);
    EXPECT_EQ(test::describe(test::toolkitColouredPixels(*stage)), "") << "picker " << c.name;
    // The picker still lies over the editor, so both are closed before the next language is
    // installed.
    root->dialogs().closeAll();
  }
  AppLocalizations::install(std::nullopt);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
