/*
 * Plain geometry for monitors and the pointer, with the plug-in interface whose queries deliver it
 * through a Reply, not a return value.
 */
#pragma once

#include <string>
#include <vector>

#include "host/host_result.h"
#include "host/plugin_registry.h"

namespace harbright::host {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // Right and bottom edges are exclusive: with x 0 and width 1920, px 1919 is inside and 1920 is
  // not.
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// One monitor, in logical pixels.
struct DisplayInfo {
  std::string id;
  std::string name;
  ScreenRect bounds;
  ScreenRect visible;  // the work area: without panels and docks
  double scaleFactor = 1.0;
};

class ScreenInfo : public Plugin {
 public:
  virtual void displays(Reply<std::vector<DisplayInfo>> reply) = 0;
  virtual void primaryDisplay(Reply<DisplayInfo> reply) = 0;
  virtual void pointerPosition(Reply<ScreenPoint> reply) = 0;
};

}  // namespace harbright::host
