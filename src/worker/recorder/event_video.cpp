// Scrubbing an event's video without playing it: the clip's timeline with
// the tracked objects, a sprite sheet of evenly spaced thumbnails and one
// frame at a time, from the event's first clip part.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

#include "base/json.h"
#include "httpserver/reply.h"
#include "recording/manager.h"
#include "worker/cameras/track_paths.h"
#include "worker/media/picture_reply.h"
#include "worker/recorder/recording_api.h"
#include "worker/recorder/recording_query.h"
#include "worker/ruleset/event_access.h"

namespace tavrel::worker {
namespace {

const char* const kExpired = "the video of this event has expired";

// Sprite sheets are at most six tiles wide.
constexpr int kSpriteColumns = 6;

void Expired(httpserver::ResponseWriter& w) { httpserver::WriteError(w, 410, "clip_expired", kExpired); }

}  // namespace

SpriteLayout LayOutSprite(int count, int width, int clip_width, int clip_height) {
  SpriteLayout s;
  s.cols = std::min(count, kSpriteColumns);
  s.rows = (count + s.cols - 1) / s.cols;
  s.tile_w = width;
  s.tile_h = width * clip_height / clip_width;
  s.tile_h += s.tile_h % 2;  // encoders want even sizes
  return s;
}

std::optional<RecordingApi::LoadedClip> RecordingApi::EventClip(httpserver::ResponseWriter& w,
                                                                httpserver::Request& r) {
  auto event = LoadEvent(w, r, *d_.store);
  if (!event || !MayViewPlayback(w, r, event->did)) return std::nullopt;
  auto m = NeedRecorder(w);
  if (!m) return std::nullopt;
  std::vector<store::EventClip> parts;
  try {
    parts = store::EventClips(*d_.store, event->id);
  } catch (const std::exception&) {
    parts.clear();
  }
  auto first = std::find_if(parts.begin(), parts.end(), [](const store::EventClip& c) { return c.part == 1; });
  if (first == parts.end()) {
    httpserver::WriteError(w, 404, "not_found", "no such clip");
    return std::nullopt;
  }
  if (first->state != "ready") {
    Expired(w);
    return std::nullopt;
  }
  LoadedClip loaded{m, *first, {}};
  try {
    loaded.times = m->Times(loaded.clip);
  } catch (const std::exception&) {
    Expired(w);
    return std::nullopt;
  }
  return loaded;
}

void RecordingApi::HandleEventTimeline(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Who may call comes before what the request asks.
  if (!PlaybackAllowed(w, r)) return;
  const QueryRefusal q = ReadNoParams(r.query);
  if (!q.ok()) return httpserver::WriteError(w, 422, q.code, q.message);
  auto loaded = EventClip(w, r);
  if (!loaded) return;
  const recording::ClipTimes& times = loaded->times;
  httpserver::WriteOrderedJson(w, 200,
                               json::OrderedJson{{"duration", times.duration},
                                                 {"keyframes", times.keyframes},
                                                 {"tracks", TimelineTracks(*d_.store, loaded->clip)}});
}

void RecordingApi::HandleEventThumbnails(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!PlaybackAllowed(w, r)) return;
  const SpriteQuery q = ReadSpriteQuery(r.query);
  if (!q.ok()) return httpserver::WriteError(w, 422, q.code, q.message);
  auto loaded = EventClip(w, r);
  if (!loaded) return;
  const recording::ClipTimes& times = loaded->times;
  if (!(times.duration > 0) || times.width <= 0 || times.height <= 0) return Expired(w);
  const SpriteLayout s = LayOutSprite(q.count, q.width, times.width, times.height);
  const std::string filter = fmt::format("fps={:.6f},scale={}:{},tile={}x{}", q.count / times.duration, s.tile_w,
                                         s.tile_h, s.cols, s.rows);
  base::Bytes jpeg;
  try {
    jpeg = d_.runner->Run(r.stop, nullptr,
                          {"-i", loaded->m->Abs(loaded->clip.path + ".mp4").string(), "-vf", filter, "-frames:v", "1",
                           "-f", "image2", "-c:v", "mjpeg", "-q:v", "4", "pipe:1"});
  } catch (const std::exception& e) {
    return FFmpegFailed(w, e);
  }
  w.Header().Set("X-Sprite", fmt::format("cols={},rows={},w={},h={}", s.cols, s.rows, s.tile_w, s.tile_h));
  WriteJPEG(w, jpeg);
}

void RecordingApi::HandleEventFrame(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!PlaybackAllowed(w, r)) return;
  const FrameQuery q = ReadFrameQuery(r.query);
  if (!q.ok()) return httpserver::WriteError(w, 422, q.code, q.message);
  auto loaded = EventClip(w, r);
  if (!loaded) return;
  const recording::ClipTimes& times = loaded->times;
  if (times.samples.empty()) return Expired(w);
  if (q.t > times.duration) {
    return httpserver::WriteError(w, 422, "invalid_time", "t is after the end of the clip");
  }
  double at = times.samples.front();
  for (double s : times.samples) {
    if (s <= q.t) at = s;
  }
  std::vector<std::string> filters;
  if (q.rect) {
    const auto& [x, y, rw, rh] = *q.rect;
    filters.push_back(fmt::format("crop=iw*{:.6f}:ih*{:.6f}:iw*{:.6f}:ih*{:.6f}", rw, rh, x, y));
  }
  if (q.width >= 1) filters.push_back(fmt::format("scale={}:-2", q.width));
  // The seek follows the input, so the frame is found by decoding.
  std::vector<std::string> args = {"-i", loaded->m->Abs(loaded->clip.path + ".mp4").string(), "-ss",
                                   fmt::format("{:.6f}", at), "-frames:v", "1"};
  if (!filters.empty()) args.insert(args.end(), {"-vf", fmt::format("{}", fmt::join(filters, ","))});
  args.insert(args.end(), {"-f", "image2", "-c:v", "mjpeg", "-q:v", "2", "pipe:1"});
  base::Bytes jpeg;
  try {
    jpeg = d_.runner->Run(r.stop, nullptr, args);
  } catch (const std::exception& e) {
    return FFmpegFailed(w, e);
  }
  w.Header().Set("X-Frame-Time", fmt::format("{:.3f}", at));
  WriteJPEG(w, jpeg);
}

}  // namespace tavrel::worker
