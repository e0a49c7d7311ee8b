// Inside FramesSlot (its three .cpp files): one subscription of the slot
// to a camera stream, and a start in progress.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "live/frames_slot.h"

namespace tavrel::live {

struct FramesSlot::Feed {
  std::string did, quality;
  std::shared_ptr<Stream> stream;
  // Under the slot's mu_.
  uint64_t gen = 0;
  bool key_only = false;
  bool keyed = false;  // a keyframe of it reached the slot

  // Keeps the unsubscribe function, or calls it at once when the feed was
  // already stopped.
  void SetUnsub(std::function<void()> u) {
    {
      std::lock_guard lock(mu);
      if (!stopped) {
        unsub = std::move(u);
        return;
      }
    }
    if (u) u();
  }
  // Safe on a null feed and twice; the unsubscribe runs once, outside mu.
  static void Stop(const std::shared_ptr<Feed>& feed) {
    if (!feed) return;
    std::function<void()> u;
    {
      std::lock_guard lock(feed->mu);
      feed->stopped = true;
      u = std::move(feed->unsub);
      feed->unsub = nullptr;
    }
    if (u) u();
  }

 private:
  std::mutex mu;  // guards stopped and unsub
  bool stopped = false;
  std::function<void()> unsub;
};


}  // namespace tavrel::live
