#include "widgets/frame_scheduler.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>

#include "support/loop.h"
#include "support/ui_harness.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// On a real window's frame clock: what waits before the window is realized
// runs after its first frame, and a scheduler that outlives the window's
// frame clock (a dialog's form destroyed with the window, its request still
// connected) goes quietly.
TEST(WidgetFrameSchedulerTest, RunsAfterTheFirstFrameAndOutlivesTheWindowsClockQuietly) {
  test::initUi();
  auto window = std::make_unique<Gtk::Window>();
  window->set_default_size(200, 100);
  auto frames = std::make_unique<WidgetFrameScheduler>(*window);
  int ran = 0;
  frames->afterNextFrame([&] { ++ran; });
  test::pump(20);
  EXPECT_EQ(ran, 0) << "no frame clock before the window is realized";
  window->show_all();
  ASSERT_TRUE(test::runUntil([&] { return ran == 1; }, 5000));

  frames->afterNextFrame([&] { ++ran; });
  frames->afterNextFrame([&] { ++ran; });
  ASSERT_TRUE(test::runUntil([&] { return ran == 3; }, 5000)) << "both after one frame";

  test::LoggedWarnings warnings;
  frames->afterNextFrame([&] { ++ran; });
  window->hide();
  gtk_widget_unrealize(GTK_WIDGET(window->gobj()));  // its frame clock is disposed with it
  frames.reset();
  window.reset();
  test::pump(20);
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(warnings.messages().empty()) << warnings.messages().front();
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
