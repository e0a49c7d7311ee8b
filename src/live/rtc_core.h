// What the engine shares with its sessions and their slots: the clock, the
// media port, the executors, the timers and the per-stream video fanouts.
// Sessions hold it by shared_ptr, so it outlives the engine's handle; the
// engine's Close joins the executors.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "live/audio_fanout.h"
#include "live/mosaic_hub.h"
#include "live/send_lanes.h"
#include "live/slot_start.h"
#include "live/state_hub.h"
#include "live/task_pool.h"
#include "live/timer_queue.h"
#include "live/video_fanout.h"
#include "webrtc/media_port.h"

namespace tavrel::live {

struct RtcCore {
  // Pointing a slot may wait on a dial; these threads carry those waits.
  static constexpr size_t kTaskThreads = 16;
  // Frames channels' messages go out on two lanes of the media pool.
  static constexpr size_t kFrameLanes = 2;

  RtcCore(base::Clock& c, webrtc::MediaPortOptions port_options)
      : clock(c),
        port(std::make_unique<webrtc::MediaPort>(std::move(port_options))),
        tasks(kTaskThreads),
        media_threads(std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8)),
        media(media_threads),
        frame_lanes(media, kFrameLanes),
        timers(c),
        mosaics(c) {}

  // The fanouts of a stream, made on first ask and shared while used.
  std::shared_ptr<VideoFanout> FanoutFor(const std::shared_ptr<Stream>& stream) {
    return SharedFor(fanouts, stream, [&] { return std::make_shared<VideoFanout>(stream, media, media_threads); });
  }
  std::shared_ptr<AudioFanout> AudioFanoutFor(const std::shared_ptr<Stream>& stream) {
    return SharedFor(audio_fanouts, stream, [&] { return std::make_shared<AudioFanout>(stream); });
  }

  base::Clock& clock;
  std::unique_ptr<webrtc::MediaPort> port;
  TaskPool tasks;  // pointing and closing slots
  const size_t media_threads;
  TaskPool media;  // fanning frames out to tracks
  SendLanes frame_lanes;  // sending frames channels' messages, on media
  TimerQueue timers;
  StartLog starts;  // the last slot starts of every session
  Hub hub;          // the live state every "state" channel is sent
  // The one mosaic hub; its mosaics' viewers pace on `timers`.
  MosaicHub mosaics;

  std::mutex fan_mu;  // guards fanouts and audio_fanouts
  std::map<const Stream*, std::weak_ptr<VideoFanout>> fanouts;
  std::map<const Stream*, std::weak_ptr<AudioFanout>> audio_fanouts;

 private:
  template <typename T, typename Make>
  std::shared_ptr<T> SharedFor(std::map<const Stream*, std::weak_ptr<T>>& map, const std::shared_ptr<Stream>& stream,
                               Make make) {
    std::lock_guard lock(fan_mu);
    std::erase_if(map, [](const auto& e) { return e.second.expired(); });
    auto& weak = map[stream.get()];
    auto f = weak.lock();
    if (!f) {
      f = make();
      weak = f;
    }
    return f;
  }
};

}  // namespace tavrel::live
