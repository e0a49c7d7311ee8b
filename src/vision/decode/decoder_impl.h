// The decoder's insides, shared by its files: decoder.cpp (configuration,
// input and output queues, buffers, counters), feeder.cpp (the feeder task:
// groups of pictures, pacing, kicks, restarts) and ffmpeg_process.cpp (the
// child, its reader, matching pictures to packets, failure detection).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/child_process.h"
#include "codec/nal.h"
#include "vision/decode/decoder.h"
#include "vision/decode/hold_tracker.h"
#include "vision/decode/key_sps.h"
#include "vision/decode/line_reader.h"
#include "vision/decode/pending_match.h"
#include "vision/decode/ring.h"
#include "vision/decode/wake.h"

namespace tavrel::decode {

// A packet as Push took it.
struct Queued {
  Packet packet;
  int64_t at_ms = 0;
};

// One checksum line: output picture n came from input packet idx (-1: unknown).
struct FrameInfo {
  int64_t n = 0;
  int64_t idx = -1;
};

// One ffmpeg child with its reader, which takes pictures from its standard
// output and checksum lines from its standard error.
struct FFmpegProcess {
  uint64_t id = 0;  // per decoder, from 1: tells processes apart after one is gone
  int skip = 0;  // leading pictures its filter drops
  std::unique_ptr<base::ChildProcess> child;

  std::mutex mu;  // guards fifo, fed
  Ring<Meta> fifo;
  int64_t fed = 0;

  // The reader's own.
  LineReader lines;
  int64_t lines_seen = 0;            // checksum lines so far
  Ring<FrameInfo> info;              // at most kInfoQueue
  bool err_done = false;             // standard error has ended
  std::optional<FrameInfo> pending;  // read ahead by InfoFor

  std::atomic<bool> dead{false};
  std::atomic<bool> holed{false};
  std::atomic<bool> got_frame{false};
  std::stop_source killed;  // with every kill: ends the reader's sleep on a test's clock
  base::Signal exited;      // the reader has finished and the child is reaped

  std::jthread reader;
};

// What the feeder keeps between packets (feeder thread only, and Prestart's
// process start before Start).
struct FeederState {
  std::vector<Queued> group;  // since the last key frame (or a recovery point, once full)
  size_t group_bytes = 0;
  bool open = false;
  size_t fed_count = 0;   // of the group, to the process fed_proc
  uint64_t fed_proc = 0;  // id of the process fed last; 0: none
  bool chosen = false;
  uint32_t chosen_ts = 0;
  int32_t last_paced_mode = 0;  // 0 when none since the last key-frame period
  int64_t restart_at_ms = 0;    // 0: none
  int64_t backoff_ms = 0;
  uint64_t next_group = 0;
  int64_t next_tick_ms = 0;
  std::vector<uint8_t> write_buf;  // reused for every write
  KeySps key_sps;
  Ring<Queued> batch;  // the input queue as last taken
  struct Kick {
    bool armed = false;
    Queued packet;
    uint64_t group = 0;
    uint64_t proc = 0;
    int64_t at_ms = 0;
    int count = 0;
    int64_t mark = 0;
  } kick;
};

enum class FeedResult { kFed, kNoProcess, kNewProcess, kWriteFailed };

struct Decoder::Impl {
  Config cfg;
  std::string ffmpeg;
  codec::Codec bitstream = codec::Codec::kH264;  // from cfg.codec
  base::Clock* clock = nullptr;
  size_t frame_bytes = 0;
  int64_t now() const { return clock->NowMs(); }

  std::atomic<int32_t> mode{0};
  std::atomic<uint64_t> fps{0};  // thousandths

  std::mutex in_mu;  // guards in, need_key, last_pts, have_pts
  Ring<Queued> in;
  bool need_key = false;
  uint32_t last_pts = 0;
  bool have_pts = false;
  Wake in_wake;

  std::mutex out_mu;  // guards out, done
  std::condition_variable_any out_cv;
  Ring<Frame> out;
  bool done = false;

  std::mutex free_mu;                  // guards free_bufs
  std::vector<base::Bytes> free_bufs;  // at most free_cap, its storage reserved
  size_t free_cap = 0;

  mutable std::mutex st_mu;  // guards stats; innermost
  Stats stats;
  vision::runtime::Recorder lat;

  std::atomic<bool> paused{false};
  std::atomic<int64_t> resumed_at_ms{0};
  std::atomic<bool> reorders{false};
  std::atomic<uint64_t> delivered_group{0};
  std::atomic<uint64_t> last_out{0};  // timestamp of the last delivery + 1; 0: none

  mutable std::mutex proc_mu;  // guards proc, hw, fails, spawned, proc_ids
  std::shared_ptr<FFmpegProcess> proc;
  std::string hw;
  int64_t fails = 0;
  bool spawned = false;
  uint64_t proc_ids = 0;

  std::mutex hold_mu;  // guards hold
  HoldTracker hold;
  std::atomic<bool> hole{false};
  std::atomic<int64_t> hole_before_ms{0};

  std::mutex log_mu;  // guards the ffmpeg line budget
  int64_t log_window_ms = 0;
  int log_lines = 0;
  uint64_t log_held = 0;

  std::stop_source life;  // Close, or Start's token: ends the feeder and kills ffmpeg
  std::optional<std::stop_callback<std::function<void()>>> ctx_link;
  std::jthread feeder;
  bool started = false;
  FeederState fs;
  // How far the feeder has got, for tests (decoder_testing.h): packets
  // queued by Push, packets handled or flushed, and the clock reading of
  // its last finished round.
  std::atomic<uint64_t> queued_total{0};
  std::atomic<uint64_t> handled_total{0};
  std::atomic<int64_t> seen_ms{0};

  // Counts under stMu.
  template <typename F>
  void Count(F&& f) {
    std::lock_guard lock(st_mu);
    f(stats);
  }
  void Log(const std::string& line) { cfg.logf(line); }

  // decoder.cpp
  void Deliver(Frame&& frame);
  void RecycleBuf(base::Bytes&& buf);
  void RecycleFrame(Frame&& frame);
  base::Bytes TakeBuf();

  // feeder.cpp
  void Run(std::stop_token stop);
  void HandlePacket(Queued q);
  void AddToGroup(Queued q);
  bool CutToRecoveryPoint();
  void FeedPaced();
  void FeedKeyframe(const Queued& q);
  bool PaceDeliver(uint32_t ts) const;
  void CatchUp();
  void Tick();
  void ApplyHoleRule();
  void Kick();
  FeedResult FeedPacket(bool deliver, uint64_t group, const Queued& q);

  // ffmpeg_process.cpp
  std::shared_ptr<FFmpegProcess> EnsureProcess(bool* start_failed);
  std::shared_ptr<FFmpegProcess> StartProcessLocked();
  void ReadOutput(FFmpegProcess* p);
  bool ReadPicture(FFmpegProcess* p, base::Bytes& buf);
  bool ReadErr(FFmpegProcess* p);
  void OnErrLine(FFmpegProcess* p, std::string_view line);
  void AwaitErr(FFmpegProcess* p, int64_t deadline);
  int64_t InfoFor(FFmpegProcess* p, int64_t j);
  void HoldCheck(FFmpegProcess* p, bool held, int64_t now_ms);
  void LostRefs(FFmpegProcess* p);
  void FailProcess(FFmpegProcess* p, const std::string& reason);
  void KillProcess();
  void LogFFmpegLine(std::string_view line);
  std::shared_ptr<FFmpegProcess> CurrentProcess() const;
};

}  // namespace tavrel::decode
