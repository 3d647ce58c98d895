/*
 * Reports the monitors, the primary monitor and the pointer position from GDK. Nothing is cached:
 * a method asks the default display when it is called and answers through replyLater, with a
 * failure if there is no display or pointer.
 */
#include "screen_info_plugin.h"

#include <gtk/gtk.h>

#include <memory>

#include "host/later.h"
#include "host/screen_info.h"

namespace {

using harbright::host::DisplayInfo;
using harbright::host::HostResult;
using harbright::host::replyLater;
using harbright::host::Reply;
using harbright::host::ScreenPoint;
using harbright::host::ScreenRect;

ScreenRect toRect(const GdkRectangle& r) { return ScreenRect{r.x, r.y, r.width, r.height}; }

// The id is the position in GDK's list as text, so the second monitor gets "1". It can mean
// another monitor once one is plugged in or removed. Without a model the name keeps its default.
DisplayInfo describe(GdkMonitor* monitor, int index) {
  DisplayInfo info;
  info.id = std::to_string(index);
  if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  info.bounds = toRect(area);
  // The work area leaves out panels the desktop reports: with a 30 pixel bar on a 1080 pixel high
  // monitor, bounds is 1080 high and visible 1050.
  gdk_monitor_get_workarea(monitor, &area);
  info.visible = toRect(area);
  info.scaleFactor = gdk_monitor_get_scale_factor(monitor);
  return info;
}

class ScreenInfoPlugin final : public harbright::host::ScreenInfo {
 public:
  void displays(Reply<std::vector<DisplayInfo>> reply) override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return replyLater(std::move(reply), HostResult<std::vector<DisplayInfo>>::failure(kNoDisplay));
    std::vector<DisplayInfo> out;
    // A display with no monitors gives a successful, empty list here, while primaryDisplay reports
    // a failure for it.
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) out.push_back(describe(gdk_display_get_monitor(display, i), i));
    replyLater(std::move(reply), HostResult<std::vector<DisplayInfo>>::success(std::move(out)));
  }

  void primaryDisplay(Reply<DisplayInfo> reply) override {
    GdkDisplay* display = gdk_display_get_default();
    // A missing display counts as zero monitors, so one test covers both cases.
    int count = display ? gdk_display_get_n_monitors(display) : 0;
    if (count == 0) return replyLater(std::move(reply), HostResult<DisplayInfo>::failure(kNoDisplay));
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // GDK may name no primary monitor. Nothing matches null then, and index 0 stands, so the first
    // monitor is described.
    int index = 0;
    for (int i = 0; i < count; ++i) {
      if (gdk_display_get_monitor(display, i) == primary) index = i;
    }
    replyLater(std::move(reply),
               HostResult<DisplayInfo>::success(describe(gdk_display_get_monitor(display, index), index)));
  }

  void pointerPosition(Reply<ScreenPoint> reply) override {
    GdkDisplay* display = gdk_display_get_default();
    // Null passes down this chain, so a missing display, seat or pointer ends in the same failure.
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return replyLater(std::move(reply), HostResult<ScreenPoint>::failure("There is no pointer."));
    ScreenPoint point;
    gdk_device_get_position(pointer, nullptr, &point.x, &point.y);
    replyLater(std::move(reply), HostResult<ScreenPoint>::success(point));
  }

 private:
  static constexpr const char* kNoDisplay = "There is no display.";
};

}  // namespace

void harbright_screen_info_plugin_register_with_registrar(harbright::host::PluginRegistrar* registrar) {
  registrar->addPlugin(std::make_shared<ScreenInfoPlugin>());
}
