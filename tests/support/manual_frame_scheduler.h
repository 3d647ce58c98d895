#pragma once

// A frame scheduler driven by hand: frame() runs what waited for the next
// frame; callbacks asked for meanwhile wait for the frame after it.

#include <functional>
#include <utility>
#include <vector>

#include "widgets/frame_scheduler.h"

namespace harbright::test {

class ManualFrameScheduler : public FrameScheduler {
 public:
  void afterNextFrame(std::function<void()> fn) override { _waiting.push_back(std::move(fn)); }

  // Draws one frame; gives the number of callbacks run.
  std::size_t frame() {
    auto run = std::move(_waiting);
    _waiting.clear();
    for (auto& fn : run) fn();
    ++_frames;
    return run.size();
  }
  std::size_t waiting() const { return _waiting.size(); }
  std::size_t frames() const { return _frames; }

 private:
  std::vector<std::function<void()>> _waiting;
  std::size_t _frames = 0;
};

}  // namespace harbright::test
