/*
 * Lays out a ResponsiveRow at chosen widths in an offscreen stage and checks how it places its
 * children. Each test initialises the UI, fills a row, shows it and captures the stage before
 * reading allocations, since widgets have no meaningful size until they are laid out. The cases
 * cover the switch between side by side and stacked, natural-width and filled children, and focus
 * across a switch.
 */
#include "widgets/responsive_row.h"

#include <gtest/gtest.h>

#include "support/ui_harness.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

// A child of a fixed natural size.
Gtk::Box* block(int width, int height) {
  // Managed, so the container that the box is added to owns it and the tests never delete it.
  auto* box = Gtk::make_managed<Gtk::Box>();
  box->set_size_request(width, height);
  return box;
}

TEST(ResponsiveRowTest, SharesTheWidthFromTheThresholdAndStacksBelowIt) {
  test::initUi();
  struct Case {
    int width;
    bool sideBySide;
  };
  // 980 equals the threshold and must still be side by side; 979 is one pixel short and must
  // stack.
  for (const Case& c : {Case{980, true}, Case{979, false}, Case{1200, true}}) {
    SCOPED_TRACE(c.width);
    ResponsiveRow row(ResponsiveRow::Options{980, 16, ResponsiveRow::Align::top});
    Gtk::Box* first = block(10, 100);
    Gtk::Box* second = block(10, 40);
    row.append(*first, 3);
    row.append(*second, 2);
    row.show_all();
    Gtk::Box holder(Gtk::ORIENTATION_VERTICAL);
    holder.pack_start(row, Gtk::PACK_SHRINK);
    test::OffscreenStage stage(holder, c.width, 400);
    stage.capture();
    EXPECT_EQ(row.sideBySide(), c.sideBySide);
    if (c.sideBySide) {
      const int available = c.width - 16;
      // Integer division rounds down: at 980, 964 * 3 / 5 gives 578, and the sum check below makes
      // the second child take the remaining 386.
      EXPECT_EQ(first->get_allocated_width(), available * 3 / 5);
      EXPECT_EQ(first->get_allocated_width() + second->get_allocated_width(), available);
      EXPECT_EQ(second->get_allocation().get_x(), first->get_allocated_width() + 16);
      // Tops aligned, each as high as it asks.
      EXPECT_EQ(first->get_allocation().get_y(), second->get_allocation().get_y());
      EXPECT_EQ(second->get_allocated_height(), 40);
      EXPECT_EQ(row.get_allocated_height(), 100);
    } else {
      EXPECT_EQ(first->get_allocated_width(), c.width);
      EXPECT_EQ(second->get_allocated_width(), c.width);
      EXPECT_EQ(second->get_allocation().get_y() - first->get_allocation().get_y(), 100 + 16);
      EXPECT_EQ(row.get_allocated_height(), 100 + 16 + 40);
    }
    holder.remove(row);
  }
}

TEST(ResponsiveRowTest, ANaturalLastChildKeepsItsWidthAndFillAlignGivesEqualHeights) {
  test::initUi();
  ResponsiveRow row(ResponsiveRow::Options{300, 8, ResponsiveRow::Align::fill});
  Gtk::Box* grow = block(10, 30);
  Gtk::Box* fixed = block(120, 60);
  row.append(*grow, 1);
  row.append(*fixed, ResponsiveRow::kNatural);
  row.show_all();
  test::OffscreenStage stage(row, 500, 60);
  stage.capture();
  EXPECT_TRUE(row.sideBySide());
  EXPECT_EQ(fixed->get_allocated_width(), 120);
  EXPECT_EQ(grow->get_allocated_width(), 500 - 8 - 120);
  // The first child asks for only 30, so 60 shows it was stretched.
  EXPECT_EQ(grow->get_allocated_height(), 60);
}

TEST(ResponsiveRowTest, ChangingArrangementKeepsTheSameChildrenAndTheirFocus) {
  test::initUi();
  ResponsiveRow row(ResponsiveRow::Options{600, 8, ResponsiveRow::Align::top});
  auto* entry = Gtk::make_managed<Gtk::Entry>();
  row.append(*entry, 1);
  row.append(*block(10, 10), 1);
  row.show_all();
  test::OffscreenStage stage(row, 700, 100);
  stage.capture();
  entry->grab_focus();
  ASSERT_TRUE(row.sideBySide());
  // 200 px less for the row.
  row.set_margin_end(200);
  // The margin leaves 700 - 200 = 500, under the 600 threshold.
  stage.capture();
  EXPECT_FALSE(row.sideBySide());
  // Moving the entry to another parent would drop its focus.
  EXPECT_EQ(entry->get_parent(), &row);
  EXPECT_EQ(stage.window().get_focus(), entry);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
