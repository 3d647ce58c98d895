/*
 * Checks two pure functions of the shell: one turns an update status into the model of the update
 * button, the other shortens the system's version text to a label. The tests walk tables of cases
 * and need no window or controller. The button's cases go through status(), which varies the phase
 * and version and leaves the message at its default, so a tooltip of "The message" shows that the
 * status's own text came through.
 */
#include <gtest/gtest.h>

#include "features/shell/manager_shell.h"
#include "features/shell/update_button_model.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

UpdateStatus status(UpdatePhase phase, std::optional<std::string> version, std::string message = "The message") {
  return UpdateStatus(UpdateStatus::Fields{phase, "https://feed", std::move(version), std::move(message)});
}

TEST(UpdateButtonModelTest, NoButtonOutsideTheFourPhases) {
  for (UpdatePhase phase :
       {UpdatePhase::disabled, UpdatePhase::idle, UpdatePhase::checking, UpdatePhase::upToDate, UpdatePhase::error}) {
    // The version is present in each of these calls, so the phase alone withholds the button;
    // neither being blocked nor the width brings it back.
    for (bool blocked : {false, true}) {
      for (bool wide : {false, true}) EXPECT_FALSE(updateButtonModel(status(phase, "1.4.2"), blocked, wide));
    }
  }
}

TEST(UpdateButtonModelTest, PhaseBlockedAndWidth) {
  using Action = UpdateButtonModel::Action;
  const std::string blockedText = kUpdateApplyBlockedText;
  struct Case {
    UpdatePhase phase;
    std::optional<std::string> version;
    bool blocked, wide;
    const char* label;
    const char* icon;
    bool progress;
    Action action;
    bool enabled;
    std::string tooltip;
  };
  // The version is trimmed before it joins the label: " 1.4.2 " gives "Install 1.4.2", while a
  // blank or absent one leaves the bare words. A wide button shows the status message as its
  // tooltip and a narrow one its own label. Being blocked counts in the ready phase only, where it
  // disables the button and its text replaces either tooltip.
  const Case cases[] = {
      {UpdatePhase::available, "1.4.2", false, true, "Update 1.4.2", "new-releases", false, Action::download, true,
       "The message"},
      {UpdatePhase::available, "  ", false, true, "Update", "new-releases", false, Action::download, true,
       "The message"},
      {UpdatePhase::available, std::nullopt, true, false, "Update", "new-releases", false, Action::download, true,
       "Update"},
      {UpdatePhase::downloading, "1.4.2", false, true, "Downloading update…", "", true, Action::none, false,
       "The message"},
      {UpdatePhase::downloading, "1.4.2", true, false, "Downloading update…", "", true, Action::none, false,
       "Downloading update…"},
      {UpdatePhase::ready, "1.4.2", false, true, "Install 1.4.2", "system-update", false, Action::apply, true,
       "The message"},
      {UpdatePhase::ready, "", false, false, "Install update", "system-update", false, Action::apply, true,
       "Install update"},
      {UpdatePhase::ready, " 1.4.2 ", true, true, "Install 1.4.2", "system-update", false, Action::apply, false,
       blockedText},
      {UpdatePhase::ready, "1.4.2", true, false, "Install 1.4.2", "system-update", false, Action::apply, false,
       blockedText},
      {UpdatePhase::applying, "1.4.2", false, true, "Updating…", "restart", false, Action::none, false, "The message"},
      {UpdatePhase::applying, "1.4.2", true, false, "Updating…", "restart", false, Action::none, false, "Updating…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.blocked ? " blocked" : "") + (c.wide ? " wide" : " narrow"));
    auto model = updateButtonModel(status(c.phase, c.version), c.blocked, c.wide);
    // Ends the test here when there is no model, since the lines below dereference it.
    ASSERT_TRUE(model);
    EXPECT_EQ(model->label, c.label);
    EXPECT_EQ(model->icon, c.icon);
    EXPECT_EQ(model->progress, c.progress);
    EXPECT_EQ(model->action, c.action);
    EXPECT_EQ(model->enabled, c.enabled);
    EXPECT_EQ(model->tooltip, c.tooltip);
    EXPECT_EQ(model->wide, c.wide);
  }
}

TEST(OsVersionLabelTest, TheFirstDottedNumberElseTheWholeText) {
  struct Case {
    const char* text;
    const char* label;
  };
  // A number needs at least one dot to count, so "Linux 6 build 12" stays whole, and at most four
  // parts are kept, so 1.2.3.4.5 ends at 1.2.3.4. Surrounding blanks are dropped, which leaves
  // nothing of a blank text.
  const Case cases[] = {
      {"Linux 6.8.0-45-generic #45-Ubuntu SMP PREEMPT_DYNAMIC", "6.8.0"},
      {"  Linux 5.15 ", "5.15"},
      {"Linux 1.2.3.4.5", "1.2.3.4"},
      {"Linux rolling #1", "Linux rolling #1"},
      {"   ", ""},
      // Other scripts' digits are not numbers here.
      {"Linux ٦.٨.٠ 7.1", "7.1"},
      {"Linux 6 build 12", "Linux 6 build 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(_currentOsVersionLabel(c.text), c.label) << c.text;
  // uname gives at least the system's name.
  EXPECT_EQ(unameVersionText().rfind("Linux ", 0), 0u) << unameVersionText();
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
