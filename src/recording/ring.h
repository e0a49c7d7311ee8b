// A ring writer: one camera's stream at one quality turned into a chain of
// one-minute fragmented MP4 segments under Recordings/, each fragment of
// about a second forced to disk, each finished segment renamed from .part
// and stored as a row of `segments`.
//
// Two tasks: the timer task keeps the subscription alive (renewal after
// 30 s of silence, SD fallback of an HD ring and HD probes) and ticks the
// writer; the writer task alone owns the open segment. The frame callback
// runs under the stream's hub lock and never waits: a full queue drops the
// frame and the writer then waits for the next keyframe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/cancel.h"
#include "live/frame.h"
#include "recording/anchor.h"
#include "recording/fd_file.h"
#include "recording/mp4_writer.h"

namespace tavrel::recording {

class Manager;

inline constexpr size_t kRingQueueFrames = 1024;

class Ring {
 public:
  // Starts both tasks and returns at once.
  Ring(Manager& manager, std::string did, std::string quality);
  // Stop.
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Ends the subscriptions, writes what is queued, finishes the segment and
  // returns when both tasks ended. Not from the ring's own tasks.
  void Stop();
  // Start a new segment at the next keyframe (the wall clock jumped).
  void Cut() { cut_.store(true); }

  const std::string& did() const { return did_; }
  // Frames dropped because the queue was full, and frames (and ticks)
  // waiting for the writer.
  uint64_t drops() const { return gen_.load(); }
  size_t backlog() const { return items_.Size(); }

 private:
  struct InFrame {
    live::Frame frame;
    int64_t at_ms = 0;
    uint64_t gen = 0;
    uint64_t conn = 0;
    std::string quality;
  };
  struct Tick {};
  using Item = std::variant<InFrame, Tick>;

  struct Segment;

  // Timer task and the subscription side.
  void TimerTask(std::stop_token stop);
  std::function<void()> Dial(const std::string& quality);
  void OnFrame(const live::Frame& frame, uint64_t conn, const std::string& quality);

  // Writer task and the segment.
  void WriterTask(std::stop_token stop);
  void Handle(const InFrame& f);
  void OnTick();
  void Open(const TrackInfo& track, int64_t wall_ms, const std::string& quality);
  void Add(base::Bytes data, bool key, int64_t wall_ms);
  void Flush();
  void Finish(std::optional<int64_t> end_ms = std::nullopt);

  Manager& m_;
  const std::string did_;
  const std::string quality_;

  base::BoundedQueue<Item> items_{kRingQueueFrames + 1};  // and room for one tick
  std::atomic<size_t> queued_frames_{0};
  std::atomic<uint64_t> gen_{0};
  std::atomic<uint64_t> conn_{0};
  std::atomic<bool> cut_{false};
  std::atomic<int64_t> last_ms_{0};  // last frame of the main subscription

  // Writer task only.
  Anchor anchor_;
  std::unique_ptr<Segment> seg_;
  bool need_key_ = false;
  uint64_t last_gen_ = 0, last_conn_ = 0;
  int64_t last_at_ms_ = 0;

  std::jthread writer_;
  std::jthread timer_;
};

}  // namespace tavrel::recording
