// The readable clip parts of an event: each stored part whose file is a
// regular file inside the data directory's event clip folder, with its
// picture size, and the decoding of a stretch of it into timed pictures.
//
// The parts are values; `frames` may run on any task (one ffmpeg child per
// call). The recording manager must outlive the parts made from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "vision/img/rgb.h"

namespace tavrel::store {
class Store;
}
namespace tavrel::recording {
class Manager;
}

namespace tavrel::worker {

// Called with each picture's moment (Unix ms) and the picture (valid during
// the call only); false when enough frames were read.
using TimedFrameFn = std::function<bool(int64_t ms, const img::RGB& pic)>;

struct ClipPart {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int width = 0;  // the size pictures are decoded at
  int height = 0;
  std::filesystem::path file{};  // absolute, links resolved
  // Decodes from_ms..to_ms at fps pictures a second; picture i is given the
  // moment from_ms + floor(i * 1000 / fps). Throws as FFmpegFrames.
  std::function<void(const base::Deadline& ctx, int64_t from_ms, int64_t to_ms, const TimedFrameFn& fn, double fps)>
      frames{};
};

// The event's parts in part order. A part is kept when its row is "ready"
// with a stored width and height above 0, or else when the clip's index
// (the manager's Times) gives them; the sides must pass FrameSideOK. A
// part whose file (abs(path) + ".mp4") is missing, empty, not a regular
// file, or resolves outside the data directory's "Events" folder is left
// out (clip rows come from a database that may have been edited, and the
// file goes to ffmpeg). No manager, or a store error: no parts.
std::vector<ClipPart> EventClipParts(store::Store& store, recording::Manager* manager, std::string_view event_id);

// The replaceable form the frame readers hold, so tests can script clips.
using EventClipPartsFn = std::function<std::vector<ClipPart>(std::string_view event_id)>;

}  // namespace tavrel::worker
