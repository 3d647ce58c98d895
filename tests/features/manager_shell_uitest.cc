#include "features/shell/manager_shell.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/harbright_app.h"
#include "fakes/fake_app_controller.h"
#include "support/ui_harness.h"

namespace harbright {
namespace {

using test::FakeAppController;
using test::OffscreenStage;

// A page that says when it is built and destroyed.
class RecordingPage : public Gtk::Label {
 public:
  RecordingPage(std::vector<std::string>& events, ShellSection section)
      : Gtk::Label(sectionLabelKey(section)), _events(events), _name(sectionLabelKey(section)) {
    _events.push_back("build " + _name);
  }
  ~RecordingPage() override { _events.push_back("destroy " + _name); }

 private:
  std::vector<std::string>& _events;
  std::string _name;
};

class ManagerShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::initUi();
    test::setAnimations(false);
    AppLocalizations::install(std::nullopt);
  }
  void TearDown() override { AppLocalizations::install(std::nullopt); }

  std::unique_ptr<HarbrightApp> makeRoot(bool recordPages = true) {
    HarbrightApp::Options options;
    options.clock = &clock;
    options.shell = [this, recordPages](UiContext& context) -> Gtk::Widget* {
      ManagerShell::Options shell;
      shell.osVersionText = [this] { return osText; };
      if (recordPages) {
        shell.pages = [this](ShellSection section, UiContext&) -> Gtk::Widget* {
          return Gtk::make_managed<RecordingPage>(events, section);
        };
      }
      shell.showRequiredToolsDialog = [this](UiContext&) { ++dialogsShown; };
      return Gtk::make_managed<ManagerShell>(context, std::move(shell));
    };
    return std::make_unique<HarbrightApp>(controller, std::move(options));
  }
  ManagerShell& shellOf(HarbrightApp& root) { return *dynamic_cast<ManagerShell*>(root.shell()); }
  std::vector<std::string> uiModes() const {
    std::vector<std::string> out;
    for (const auto& call : controller.calls) {
      if (call.name == "setUiMode") out.push_back(call.detail);
    }
    return out;
  }

  FakeAppController controller;
  VirtualClock clock;
  std::vector<std::string> events;
  std::string osText = "Linux 6.8.0-45-generic #45-Ubuntu SMP PREEMPT_DYNAMIC";
  int dialogsShown = 0;
};

TEST_F(ManagerShellTest, TheOldPageIsDestroyedBeforeTheNewOneIsBuilt) {
  auto root = makeRoot();
  auto& shell = shellOf(*root);
  EXPECT_EQ(events, (std::vector<std::string>{"build overview"}));
  shell.select(ShellSection::projects);
  shell.select(ShellSection::projects);
  shell.railItem(ShellSection::setup).set_active(true);  // as a click on the rail
  EXPECT_EQ(events, (std::vector<std::string>{"build overview", "destroy overview", "build projects",
                                              "destroy projects", "build environment"}));
  EXPECT_EQ(shell.section(), ShellSection::setup);
  EXPECT_TRUE(shell.railItem(ShellSection::setup).get_active());
  EXPECT_FALSE(shell.railItem(ShellSection::projects).get_active());
  // Pressing the open section's item again leaves it chosen.
  shell.railItem(ShellSection::setup).set_active(false);
  EXPECT_TRUE(shell.railItem(ShellSection::setup).get_active());
  EXPECT_EQ(events.size(), 5u);
}

TEST_F(ManagerShellTest, ReportsThePagesToTheController) {
  auto root = makeRoot();
  auto& shell = shellOf(*root);
  shell.select(ShellSection::activity);
  shell.select(ShellSection::profiles);
  shell.select(ShellSection::profiles);  // already open: no call
  shell.select(ShellSection::overview);
  // A notification that sets the rail's toggles calls nothing.
  controller.notify();
  root.reset();
  EXPECT_EQ(uiModes(), (std::vector<std::string>{"true,false,false", "true,true,false", "true,false,true",
                                                 "true,false,false", "false,false,false"}));
}

TEST_F(ManagerShellTest, TheStartupCheckRunsAtTheFirstIdleAndShowsTheDialogOnlyOnTrue) {
  struct Case {
    const char* name;
    int answer;  // 1 true, 0 false, -1 failure, -2 the shell is gone first
    int dialogs;
  };
  const Case cases[] = {{"true", 1, 1}, {"false", 0, 0}, {"failure", -1, 0}, {"shell gone", -2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogsShown = 0;
    auto root = makeRoot();
    EXPECT_EQ(controller.callCount("runStartupToolPreflight"), 0u) << "not before the first idle";
    test::pump(10);
    ASSERT_EQ(controller.callCount("runStartupToolPreflight"), 1u);
    if (c.answer == -2) root.reset();
    if (c.answer == 1) controller.complete("runStartupToolPreflight", true);
    if (c.answer == 0) controller.complete("runStartupToolPreflight", false);
    if (c.answer == -1) controller.fail("runStartupToolPreflight", std::make_exception_ptr(std::runtime_error("x")));
    if (c.answer == -2) controller.complete("runStartupToolPreflight", true);
    test::pump(10);
    EXPECT_EQ(dialogsShown, c.dialogs);
    controller.calls.clear();
  }
}

TEST_F(ManagerShellTest, TheApplicationsOwnPagesFillTheSlot) {
  auto root = makeRoot(false);
  OffscreenStage stage(*root, 1200, 800);
  auto& shell = shellOf(*root);
  for (ShellSection section : kShellSections) {
    shell.select(section);
    ASSERT_NE(shell.page(), nullptr);
    EXPECT_TRUE(shell.page()->get_visible());
  }
}

}  // namespace
}  // namespace harbright
