/*
 * Shows ConsoleRenderBuffer contents in a ConsoleLogView and compares the result as text, tags,
 * pixels, line positions and clipboard content. A test changes the buffer, calls sync(), and where
 * text is still waiting runs frames until caughtUp(). The last test puts a ConsoleStream in front:
 * the stream fills its own buffer and calls the host, the host syncs the view, and the view
 * reports real wheel scrolls back to the stream. GTK has to be started before any widget exists,
 * which the fixture does while its members are set up.
 */
#include "widgets/console_log_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/theme.h"
#include "fakes/fake_app_controller.h"
#include "support/loop.h"
#include "support/manual_frame_scheduler.h"
#include "support/ui_harness.h"
#include "widgets/console_stream.h"

// From gdk/gdkx.h, whose X11 macros collide with GoogleTest's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using Tone = ConsoleLogTone;

// Breaks go between lines and none follows the last, so text ending in a newline comes back whole
// only if the buffer keeps an empty last line for it.
std::string bufferText(const ConsoleRenderBuffer& buffer) {
  std::string out;
  for (std::size_t i = 0; i < buffer.lines().size(); ++i) {
    if (i > 0) out += '\n';
    for (const auto& segment : buffer.lines()[i]) out += segment.text();
  }
  return out;
}

// The final true includes hidden characters, so text that a tag made invisible would still be
// compared.
std::string viewText(ConsoleLogView& view) {
  auto text = view.textView().get_buffer();
  return text->get_text(text->begin(), text->end(), true);
}

// The view's text equals the buffer's, and each segment's first and last
// character carry exactly its tone's tag.
void expectMirrors(ConsoleLogView& view, const ConsoleRenderBuffer& buffer, const ThemePalette& palette) {
  // A difference in text ends the helper here, since the walk below would then step through the
  // wrong characters. The calling test still goes on, as ASSERT returns from this function alone.
  ASSERT_EQ(viewText(view), bufferText(buffer));
  auto text = view.textView().get_buffer();
  auto iter = text->begin();
  auto expectStyle = [&](const Gtk::TextIter& at, const ConsoleLogSegment& segment) {
    auto tags = at.get_tags();
    // Exactly one tag also makes tags[0] valid below. The ASSERT leaves just this lambda, and the
    // walk continues with the next segment.
    ASSERT_EQ(tags.size(), 1u) << "at offset " << at.get_offset();
    Gdk::RGBA color = tags[0]->property_foreground_rgba();
    EXPECT_TRUE(color == ConsoleLogView::toneColor(palette, segment.tone()).rgba()) << at.get_offset();
    EXPECT_EQ(tags[0]->property_weight().get_value(), segment.bold() ? 600 : 400) << at.get_offset();
  };
  for (const auto& line : buffer.lines()) {
    for (const auto& segment : line) {
      // Text iterators move by characters and segments hold UTF-8 bytes, so the length has to be
      // counted: a four-byte emoji is one step. The walk relies on segments not being empty, as a
      // count of 0 would move `last` backwards.
      int count = static_cast<int>(g_utf8_strlen(segment.text().data(), static_cast<gssize>(segment.text().size())));
      expectStyle(iter, segment);
      auto last = iter;
      last.forward_chars(count - 1);
      expectStyle(last, segment);
      iter.forward_chars(count);
    }
    // After the last line there is no break to cross; the iterator is then at the end of the text
    // and stays there.
    iter.forward_char();  // the line break
  }
}

class ConsoleLogViewTest : public ::testing::Test {
 protected:
  // Static, because it runs while the fixture's members are still being initialised. It starts the
  // UI before the ThemeState and so before the widgets that the tests build.
  static std::unique_ptr<ThemeState> makeTheme() {
    test::initUi();  // before any GTK object
    return std::make_unique<ThemeState>(nullptr);
  }
  // Declared before `theme`, which binds to the object it points to; members are initialised in
  // the order of declaration.
  std::unique_ptr<ThemeState> themeState = makeTheme();
  ThemeState& theme = *themeState;
};

TEST_F(ConsoleLogViewTest, MirrorsTheBufferThroughAppendsTrimsReplacesAndClears) {
  ConsoleRenderBuffer buffer;
  buffer.appendSegments({{"already there\n", Tone::muted}});
  // The test decides when a frame runs and can look at the half-filled view in between. The view
  // is given the address, so the scheduler is declared first and outlives it.
  test::ManualFrameScheduler frames;
  ConsoleLogView view(buffer, theme, 14, &frames);
  test::OffscreenStage stage(view, 600, 300);
  expectMirrors(view, buffer, theme.palette());
  // Runs the frames that a sync left work for; gives how many it took.
  auto catchUp = [&] {
    int count = 0;
    // The limit of 1000 turns a view that never catches up into a failed comparison instead of an
    // endless loop.
    for (; !view.caughtUp() && count < 1000; ++count) frames.frame();
    return count;
  };

  buffer.appendSegments({{"INFO", Tone::info, true},
                         {"  ", Tone::muted},
                         {"2025-01-02 03:04:05", Tone::timestamp, true},
                         {" text ", Tone::normal},
                         {"failed\n", Tone::error}});
  view.sync();
  EXPECT_TRUE(view.caughtUp()) << "a small append is shown at once";
  expectMirrors(view, buffer, theme.palette());

  // More than a frame's share goes in over the next frames, oldest first;
  // the lines it pushes out of the front go along the way.
  std::string before = viewText(view);
  std::string many;
  // The buffer holds three lines here, the last one empty. 4999 more breaks make 5002 lines, so
  // the two oldest are dropped and 5000 stay.
  for (int i = 0; i < 4999; ++i) many += "line " + std::to_string(i) + "\n";
  buffer.appendSegments({{many, Tone::accent}});  // trimmed to 5000 lines
  view.sync();
  // The text is too large for one share, so sync() alone changes nothing; the first piece comes
  // with the next frame.
  EXPECT_EQ(viewText(view), before);
  frames.frame();
  std::string shown = viewText(view);
  EXPECT_GT(shown.size(), before.size());
  EXPECT_LE(shown.size(), before.size() + ConsoleLogView::kAppendBytesPerFrame + 16);
  // The front may already be trimmed, so an exact text can't be given. Being one unbroken piece of
  // old plus new text still rules out gaps, repeats and wrong order.
  EXPECT_NE((before + many).find(shown), std::string::npos);
  // A lower bound, to prove that the work really was spread over frames. One is taken off because
  // a frame already ran above.
  EXPECT_GE(catchUp(), static_cast<int>(many.size() / ConsoleLogView::kAppendBytesPerFrame) - 1);
  expectMirrors(view, buffer, theme.palette());
  EXPECT_EQ(view.textView().get_buffer()->get_line_count(), 5000);

  // More waiting than the buffer holds: the view takes the buffer's lines
  // whole, its end at once, instead of putting in lines already gone.
  std::string more;
  // With 5200 new breaks all earlier lines go. What stays is an empty last line and the 4999 lines
  // from "more 201" to "more 5199".
  for (int i = 0; i < 5200; ++i) more += "more " + std::to_string(i) + "\n";
  buffer.appendSegments({{more, Tone::info}});
  view.sync();
  std::string end = viewText(view);
  EXPECT_TRUE(end.ends_with("more 5199\n")) << end.substr(0, 40);
  // The lines above may still be missing, but what is shown has to be the very end of the buffer.
  EXPECT_TRUE(bufferText(buffer).ends_with(end));
  EXPECT_LE(end.size(), ConsoleLogView::kAppendBytesPerFrame + 32);
  catchUp();
  expectMirrors(view, buffer, theme.palette());

  // One long line cut from its front, with a code point of two units.
  buffer.appendSegments({{"\xF0\x9F\x98\x80" + std::string(399999, 'x'), Tone::success}, {"yy", Tone::warning, true}});
  view.sync();
  catchUp();
  expectMirrors(view, buffer, theme.palette());

  // A replace drops what still waited and shows its end at once; the lines
  // above go in over the next frames, newest first, while appends go on at
  // the end and front drops take lines not shown yet.  The view stays at
  // its end throughout.
  buffer.appendSegments({{many, Tone::accent}});
  view.sync();
  // Without text still waiting here, the replace below would have nothing to drop and the check
  // would prove nothing.
  ASSERT_FALSE(view.caughtUp());
  std::string replaced;
  for (int i = 0; i < 3000; ++i) replaced += "replaced " + std::to_string(i) + "\n";
  buffer.replace({{replaced, Tone::normal}, {"last line", Tone::error, true}});
  view.sync();
  // Puts the view at its end before frames insert lines above; the last check of this part expects
  // it to be there still.
  view.jumpToEnd();
  std::string tail = viewText(view);
  EXPECT_TRUE(bufferText(buffer).ends_with(tail));
  EXPECT_TRUE(tail.ends_with("replaced 2999\nlast line"));
  EXPECT_LE(tail.size(), ConsoleLogView::kAppendBytesPerFrame + 32);
  frames.frame();
  std::string next = viewText(view);
  EXPECT_GT(next.size(), tail.size());
  EXPECT_TRUE(bufferText(buffer).ends_with(next)) << "the lines above come newest first";
  // The leading break ends "last line". The 24000 bytes are exactly 2511 whole lines, so 3001 + 1
  // + 2511 = 5513 lines, and the first 513, "replaced 0" to "replaced 512", are dropped.
  buffer.appendSegments({{"\n" + many.substr(0, 24000), Tone::info}});  // past 5000 lines: drops at the front
  view.sync();
  for (int i = 0; !view.caughtUp() && i < 1000; ++i) {
    frames.frame();
    drainMainContext();
    // While lines go in at both ends and drop at the front, the view must be one unbroken piece of
    // the buffer after every frame.
    ASSERT_NE(bufferText(buffer).find(viewText(view)), std::string::npos) << "frame " << i;
  }
  EXPECT_FALSE(viewText(view).starts_with("replaced 0\n"));
  expectMirrors(view, buffer, theme.palette());
  stage.capture();
  auto adjustment = view.get_vadjustment();
  // The largest value an adjustment can take is upper minus page size, which is the
  // scrolled-to-end position.
  EXPECT_NEAR(adjustment->get_value(), adjustment->get_upper() - adjustment->get_page_size(), 1.0);

  buffer.replace({{"replaced\nwith two lines", Tone::normal}});
  view.sync();
  EXPECT_TRUE(view.caughtUp()) << "a small replace is shown at once";
  expectMirrors(view, buffer, theme.palette());

  // The same text once more: a replace that brings no change must also leave a correct mirror.
  buffer.replace({{"replaced\nwith two lines", Tone::normal}});
  view.sync();
  expectMirrors(view, buffer, theme.palette());
  buffer.clear();
  view.sync();
  EXPECT_EQ(viewText(view), "");
  // A lone break makes two empty lines. The view has to show the break and not take the buffer for
  // empty.
  buffer.appendSegments({{"\n", Tone::muted}});
  view.sync();
  EXPECT_EQ(viewText(view), "\n");
}

TEST_F(ConsoleLogViewTest, TextIsPlainAndReadOnlyWithAnAlwaysShownBar) {
  ConsoleRenderBuffer buffer;
  // Log output may contain anything, so tags and entities have to appear literally and not be read
  // as Pango markup.
  buffer.appendSegments({{"<b>not bold</b> &amp;", Tone::normal}});
  ConsoleLogView view(buffer, theme, 16);
  test::OffscreenStage stage(view, 400, 200);
  EXPECT_EQ(viewText(view), "<b>not bold</b> &amp;");
  EXPECT_FALSE(view.textView().get_editable());
  EXPECT_EQ(view.textView().get_wrap_mode(), Gtk::WRAP_WORD_CHAR);
  EXPECT_FALSE(view.get_overlay_scrolling());
  Gtk::PolicyType horizontal, vertical;
  view.get_policy(horizontal, vertical);
  EXPECT_EQ(vertical, Gtk::POLICY_ALWAYS);
  EXPECT_EQ(view.textView().get_left_margin(), 16);
  EXPECT_EQ(view.textView().get_top_margin(), 16);
  EXPECT_FALSE(view.textView().get_accessible()->get_name().empty());
}

TEST_F(ConsoleLogViewTest, ToneColoursInBothBrightnessesAndAfterASwitch) {
  ConsoleRenderBuffer buffer;
  const Tone tones[] = {Tone::normal,  Tone::timestamp, Tone::info,  Tone::success,
                        Tone::warning, Tone::error,     Tone::accent};
  ConsoleLogSegments segments;
  // U+2588 is a full block: it fills its cell, so a pixel inside it has the plain text colour
  // without the blended edges of a letter.
  for (Tone tone : tones) segments.push_back({"\u2588\u2588\u2588\u2588\u2588\u2588\n", tone});
  segments.push_back({"\u2588\u2588\u2588\u2588\u2588\u2588", Tone::muted});
  buffer.appendSegments(segments);
  ConsoleLogView view(buffer, theme, 10);
  Gtk::Box body;  // the page's console body colour behind the view
  body.pack_start(view, true, true);
  auto bodyColour = Gtk::CssProvider::create();
  // One above application priority, so that this background wins over style sheets added at that
  // priority.
  body.get_style_context()->add_provider(bodyColour, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  test::OffscreenStage stage(body, 300, 260);

  // Light comes a second time to show that text already in the view is recoloured on the way back
  // too.
  for (auto preference : {ThemePreference::light, ThemePreference::dark, ThemePreference::light}) {
    theme.setPreference(preference);
    const ThemePalette& palette = theme.palette();
    bodyColour->load_from_data(preference == ThemePreference::dark ? "box { background-color: #090d12; }"
                                                                   : "box { background-color: #f3f6fa; }");
    auto shot = stage.capture();
    test::saveScreenshot(shot,
                         std::string("console_tones_") + (preference == ThemePreference::dark ? "dark" : "light"));
    int line = view.lineHeight();
    // The index after the last array entry stands for the muted line, which was appended last and
    // is compared with a blended colour.
    for (std::size_t i = 0; i < std::size(tones) + 1; ++i) {
      Tone tone = i < std::size(tones) ? tones[i] : Tone::muted;
      ThemeColor expected = ConsoleLogView::toneColor(palette, tone);
      if (tone == Tone::muted) {
        // 76 % over the body colour.
        ThemeColor under = preference == ThemePreference::dark ? ThemeColor::rgb(0x090D12) : ThemeColor::rgb(0xF3F6FA);
        // For example, a channel of 200 over a background of 9 gives 152 + 2.16 = 154.16, rounded
        // to 154.
        auto mix = [](int a, int b) { return static_cast<std::uint8_t>(std::lround(a * 0.76 + b * 0.24)); };
        expected = ThemeColor{mix(expected.r, under.r), mix(expected.g, under.g), mix(expected.b, under.b), 255};
      }
      // Both tens are the view's inset. The point lies 20 pixels into the blocks and halfway down
      // line i: with 18-pixel lines, i = 3 gives y = 10 + 54 + 9 = 73.
      test::Rgb seen = test::pixelOf(shot, 10 + 20, 10 + static_cast<int>(i) * line + line / 2);
      EXPECT_TRUE(seen.near(test::Rgb{expected.r, expected.g, expected.b}, 3))
          << "tone " << static_cast<int>(tone) << " saw " << test::toString(seen);
    }
  }
}

TEST_F(ConsoleLogViewTest, FormattedLogIsReadableInBothBrightnesses) {
  ConsoleRenderBuffer buffer;
  buffer.replace(formatConsoleLog(
      "INFO  2025-01-02 03:04:05,678 [MainThread] serena.agent:run:12 - Tool call completed in 12 ms\n"
      "{\"time\":\"2025-01-02T03:04:05.123Z\",\"level\":\"warning\",\"msg\":\"Tool failed\"}\n"
      "[12:00:01] Request received from the control-plane\n"
      "ERROR 2025-01-02 03:04:06 serena.tools:apply:88 - Traceback (most recent call last): a long line that "
      "wraps at the edge of the view instead of running off it\n\n"
      "plain output at 2025-01-02T03:04:07Z"));
  ConsoleLogView view(buffer, theme, 16);
  Gtk::Box body;
  body.pack_start(view, true, true);
  auto bodyColour = Gtk::CssProvider::create();
  body.get_style_context()->add_provider(bodyColour, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  test::OffscreenStage stage(body, 640, 220);
  for (auto preference : {ThemePreference::dark, ThemePreference::light}) {
    theme.setPreference(preference);
    bool dark = preference == ThemePreference::dark;
    bodyColour->load_from_data(dark ? "box { background-color: #090d12; }" : "box { background-color: #f3f6fa; }");
    auto shot = stage.capture();
    test::saveScreenshot(shot, std::string("console_log_") + (dark ? "dark" : "light"));
    // The error level is drawn in its tone at the start of the fifth display
    // line (the first one wraps).
    ThemeColor error = ConsoleLogView::toneColor(theme.palette(), Tone::error);
    bool found = false;
    // The first record takes two display lines and the next two take one each, so the error record
    // starts after four: 16 + 4 * 18 = 88 with 18-pixel lines.
    int y0 = 16 + 4 * view.lineHeight();
    for (int y = y0; y < y0 + view.lineHeight() && !found; ++y) {
      // Where a glyph's strokes fall depends on the font, so a strip at the line's start is
      // searched and one pixel close to the error colour is enough. The tolerance is wide because
      // thin strokes are blended with the background.
      for (int x = 16; x < 60 && !found; ++x) found = test::pixelOf(shot, x, y).near({error.r, error.g, error.b}, 12);
    }
    EXPECT_TRUE(found) << (dark ? "dark" : "light");
  }
}

TEST_F(ConsoleLogViewTest, LinesAreLaidOutAtTheConsoleLineHeight) {
  ConsoleRenderBuffer buffer;
  buffer.appendSegments({{"one\n\ntwo\nthree", Tone::normal}});
  ConsoleLogView view(buffer, theme, 14);
  test::OffscreenStage stage(view, 400, 200);
  (void)stage.capture();
  auto text = view.textView().get_buffer();
  // The second line is empty and must be as high as the others; the tops are then 0, 18, 36 and
  // 54.
  for (int line = 0; line < 4; ++line) {
    int y = 0;
    int height = 0;
    view.textView().get_line_yrange(text->get_iter_at_line(line), y, height);
    // GTK 3 lays text lines out in whole pixels: 18 for 18.125.
    EXPECT_EQ(height, 18) << "line " << line;
    EXPECT_EQ(y, line * 18) << "line " << line;
  }
}

TEST_F(ConsoleLogViewTest, SelectionAcrossLinesIsCopiedToTheClipboard) {
  ConsoleRenderBuffer buffer;
  buffer.appendSegments({{"first ", Tone::info, true}, {"line\nsecond line\nthird", Tone::normal}});
  ConsoleLogView view(buffer, theme, 14);
  test::OffscreenStage stage(view, 400, 200);
  auto text = view.textView().get_buffer();
  // Offset 6 is just behind "first ", and column 3 of the third line just behind "thi", so the
  // range covers two breaks.
  text->select_range(text->get_iter_at_offset(6), text->get_iter_at_line_offset(2, 3));
  // The signal that the copy shortcut triggers, so the text view's own copy handler runs.
  g_signal_emit_by_name(view.textView().gobj(), "copy-clipboard");
  auto clipboard = Gtk::Clipboard::get();
  std::optional<std::string> copied;
  // The answer comes through the main loop, hence the wait below. The optional tells "no answer
  // yet" from an empty text.
  clipboard->request_text([&](const Glib::ustring& value) { copied = value; });
  ASSERT_TRUE(test::runUntil([&] { return copied.has_value(); }, 5000));
  EXPECT_EQ(*copied, "line\nsecond line\nthi");
}

// Following the tail with real wheel scrolls, through the stream.
class FollowHost : public ConsoleHost {
 public:
  // Null until the view exists. The stream needs the host when it is built and the view needs the
  // stream's buffer, so the host has to cope with calls that come in between.
  ConsoleLogView* view = nullptr;
  bool mounted() const override { return true; }
  void rebuild() override {
    if (view) view->sync();
  }
  void rebuildOnSignature() override {}
  void jumpToEnd() override {
    if (view) view->jumpToEnd();
  }
  std::optional<TunnelProfile> currentProfile() const override { return std::nullopt; }
};

TEST_F(ConsoleLogViewTest, WheelScrollsStopAndResumeFollowing) {
  test::FakeAppController controller;
  controller.profilesActive = true;
  FollowHost host;
  Gtk::Window window;
  window.set_default_size(500, 300);
  // As a page holds them: its frame scheduler, the stream, the view over
  // the stream's buffer.
  WidgetFrameScheduler frames(window);
  ConsoleStream stream(ConsoleVariant::profile, controller, host, frames, systemClock());
  ConsoleLogView view(stream.buffer(), theme, stream.inset(), &frames);
  host.view = &view;
  // The view just reports where it is; whether the tail is followed is decided in the stream.
  view.setOnScroll([&](double value, double upper, double page) { stream.handleScroll(value, upper, page); });
  window.add(view);
  window.show_all();
  // The window needs to be on screen before its X11 id is of use to xdotool.
  ASSERT_TRUE(test::runUntil([&] { return window.get_mapped(); }));
  test::pump(100);
  std::string xid = std::to_string(gdk_x11_window_get_xid(window.get_window()->gobj()));
  auto xdotool = [&](const std::string& args) {
    // --sync waits until the window is active, so the click that follows goes to it. The ASSERT
    // below ends this lambda, not the test.
    std::string command = "xdotool windowactivate --sync " + xid + " " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };

  TunnelProfile::Fields fields;
  fields.name = "alpha";
  std::string lines;
  // 200 lines of 18 pixels come to 3600, more than ten times the 300-pixel window; the wait below
  // uses that to recognise the finished layout.
  for (int i = 0; i < 200; ++i) lines += "console line " + std::to_string(i) + "\n";
  fields.consoleText = lines;
  stream.reload(TunnelProfile(fields));
  auto adjustment = view.get_vadjustment();
  // Distance from the bottom edge of the visible part to the end of the text, with one pixel
  // allowed for rounding.
  auto atEnd = [&] { return adjustment->get_upper() - adjustment->get_page_size() - adjustment->get_value() <= 1; };
  // At the end of all 200 lines, not of the first estimate of their height
  // while the text view still lays them out: a wheel at an early top would
  // move nothing.
  ASSERT_TRUE(
      test::runUntil([&] { return atEnd() && adjustment->get_upper() > 10 * adjustment->get_page_size(); }, 5000))
      << "the reload scrolls to the tail";
  EXPECT_TRUE(stream.followTail());

  auto wheel = [&](int button, int times) {
    // X11 sends wheel steps as clicks of button 4 (up) and 5 (down) to whatever is under the
    // pointer, so the pointer first goes inside the view.
    xdotool("mousemove --window " + xid + " 200 150");
    test::pump(50);
    for (int i = 0; i < times; ++i) {
      xdotool("click " + std::to_string(button));
      test::pump(30);
    }
  };
  wheel(4, 6);  // up
  bool stopped = test::runUntil([&] { return !stream.followTail(); }, 5000);
  ASSERT_TRUE(stopped) << adjustment->get_value() << " of " << adjustment->get_upper() << " page "
                       << adjustment->get_page_size();
  test::pump(200);  // the last wheel step settles
  double value = adjustment->get_value();
  controller.liveConsoles["alpha"] = "new words while reading\n";
  fields.consoleText = lines;
  stream.handleControllerChanged(TunnelProfile(fields));
  // Long enough for the words to stream in: the text must arrive although the position stays.
  test::runFor(1500);
  EXPECT_NEAR(adjustment->get_value(), value, 1.0) << "not following: the view stays";
  EXPECT_NE(viewText(view).find("new words while reading"), std::string::npos);

  // Twice as many steps as went up, since the end has moved away with the new text.
  wheel(5, 12);  // down to the end
  ASSERT_TRUE(test::runUntil([&] { return stream.followTail(); }, 5000))
      << adjustment->get_value() << " of " << adjustment->get_upper() << " page " << adjustment->get_page_size();
  // Appended to the earlier live text: text that doesn't begin with the old would replace the view
  // instead of growing it.
  controller.liveConsoles["alpha"] += "and more after\n";
  stream.handleControllerChanged(TunnelProfile(fields));
  ASSERT_TRUE(test::runUntil([&] { return viewText(view).find("after") != std::string::npos && atEnd(); }, 5000))
      << adjustment->get_value() << " of " << adjustment->get_upper() << " page " << adjustment->get_page_size()
      << " following " << stream.followTail() << " shown " << (viewText(view).find("after") != std::string::npos);
  // The view is destroyed before the stream while the host still points to it, so the stream has
  // to stop calling the host first.
  stream.dispose();
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
