// One running mosaic: the cell feeds of one plan composed on every tick
// into an NV12 canvas, encoded by an ffmpeg process and sent to every
// viewer in it with the RTP time of the tick that composed each picture.
//
// A new plan is announced at once and adopted at a time given in advance
// on the mosaic clock (150 ms ahead once a canvas exists). Frame rate, bit
// rate and output size follow the viewers' feedback and the analysis load;
// every change of settings and every keyframe served starts a standby
// process, fed the same pictures, which takes over at its first keyframe.
// Three starts within 10 s without a unit sent in between end in "error"
// with "encoder_failed".
//
// The mosaic clock is Now90k of the engine's clock: 32 bits of 90 kHz,
// compared by their difference as a signed 32-bit number, so it wraps.
//
// Locks: mu_ guards the plan, canvas, processes and subscribers and is held
// for a whole tick; under it only feed locks (Latest) and viewer locks
// (Feedback, SetMosaic) are taken. Units are sent under send_mu_, after
// mu_ is released; processes are killed, feeds released and messages
// published with mu_ released. The hub's lock is never taken under mu_.
// A tick never waits: the encoder's Write drops, publishing only queues.
//
// Threading: Replan, Add, Only, Keyframe, PathChanged, Publish and Close
// from any thread; Tick from the mosaic's own thread (or a test).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "live/mosaic_canvas.h"
#include "live/mosaic_feed.h"
#include "live/mosaic_layout.h"
#include "live/mosaic_proc.h"
#include "live/mosaic_rate.h"
#include "live/mosaic_sub.h"
#include "live/stream_source.h"
#include "webrtc/rtp_nal_packetizer.h"

namespace tavrel::live {

class MosaicHub;

// Recorded pictures per process before the oldest are trimmed, and what is
// kept then.
inline constexpr size_t kMaxProcPictures = 512;
inline constexpr size_t kKeptProcPictures = 256;

struct MosaicSettings {
  std::string enc;            // the encoder name
  std::string ffmpeg;         // the program
  std::function<int()> load;  // analysis degrade level; none: 0
  MosaicProcStart start;      // StartH264Proc when none
};

class Mosaic : public std::enable_shared_from_this<Mosaic> {
 public:
  // Made by the hub (or a test), whose feeds it acquires under `label`
  // (the share label). `hub` and `clock` must outlive it.
  Mosaic(MosaicHub& hub, base::Clock& clock, std::string label, MosaicSettings settings);
  ~Mosaic();

  // Acquires the plan's feeds and makes it the pending plan: adopted at
  // once, or 150 ms from now when a canvas exists. A plan still pending is
  // replaced and its feeds released. Publishes.
  void Replan(const MosaicPlan& plan, const StreamSource& source);
  // Puts the viewer in, asks for a keyframe, publishes.
  void Add(const std::shared_ptr<MosaicSub>& sub);
  // Whether `sub` is the one and only viewer.
  bool Only(const std::shared_ptr<MosaicSub>& sub) const;
  // Takes the viewer out; true when it was the last and the mosaic is now
  // stopped (the caller then ends it with Close).
  bool Remove(const std::shared_ptr<MosaicSub>& sub);
  // Starts the ticking thread: a tick at once, then every 1/fps.
  void Start();
  // One tick at now_ms.
  void Tick(int64_t now_ms);
  void Keyframe();
  void PathChanged();
  // Sends the state message to every viewer.
  void Publish();
  // Ends the thread and the processes and releases every feed. Once.
  void Close();

  // The state message without "mid", as JSON text.
  std::string Message(int64_t now_ms) const;

  // For tests and logs.
  struct Figures {
    int layout = 0, fps = 0, ow = 0, oh = 0;
    int64_t rate = 0;
    std::string state, code;
    int current_pid = 0, standby_pid = 0;
    size_t recorded = 0;  // pictures recorded for the current process
    int64_t base = 0;
    bool key_want = false;
    int restarts = 0;
  };
  Figures figures() const;
  std::optional<Nv12> canvas() const;

 private:
  friend class MosaicHub;
  struct Proc;

  void Run(std::stop_token stop);
  void AdoptLocked(uint32_t ts, bool& published);
  void Compose(int64_t now_ms, bool& publish);
  MosaicShape TuneLocked(int64_t now_ms, int w, int h, int64_t& rate);
  void StartProcLocked(int64_t now_ms, std::vector<std::shared_ptr<MosaicProc>>& kill);
  void OnUnit(uint64_t id, int64_t index, bool key, std::vector<uint8_t> data);
  // Whether unit `index` of process `id` goes out, and its RTP time; a
  // standby's first keyframe makes it the current process.
  bool TakeUnitLocked(uint64_t id, int64_t index, bool key, uint32_t& ts, bool& publish,
                      std::shared_ptr<MosaicProc>& replaced);
  void OnExit(uint64_t id, const std::optional<Error>& err);
  json::OrderedJson MessageLocked(int64_t now_ms) const;

  MosaicHub& hub_;
  base::Clock& clock_;
  const std::string label_;
  const MosaicSettings settings_;
  std::string key_;  // guarded by the hub's lock

  mutable std::mutex mu_;  // guards everything below but send_mu_ and pay
  MosaicPlan plan_;
  std::vector<std::shared_ptr<CellFeed>> feeds_;
  std::vector<uint64_t> drawn_;
  int layout_ = 0;
  uint32_t plan_ts_ = 0;
  std::optional<MosaicPlan> pending_;
  std::vector<std::shared_ptr<CellFeed>> pend_feeds_;
  uint32_t pend_ts_ = 0;
  std::optional<Nv12> canvas_;
  std::set<std::shared_ptr<MosaicSub>> subs_;
  int fps_ = 15;
  int64_t rate_ = 0;
  int ow_ = 0, oh_ = 0;
  MosaicRate ctl_;
  MosaicFeedback fb_;
  std::unique_ptr<Proc> proc_, next_;
  uint64_t proc_ids_ = 0;
  int sent_layout_ = 0;
  bool key_want_ = false;
  int64_t last_key_ms_ = 0;
  std::vector<int64_t> restarts_;
  int64_t tuned_at_ms_ = 0;
  std::string state_ = "starting", code_;
  std::vector<std::pair<std::string, std::string>> cell_st_;  // each cell's camera and state at the last tick
  bool stopped_ = false;
  bool closed_ = false;
  std::jthread thread_;

  std::mutex send_mu_;  // orders sending and guards pay_
  webrtc::NalPacketizer pay_;
};

// The rate a w x h canvas may use at most: 0.1 bit per pixel at 15
// pictures a second, within 300,000 to 4,000,000 bits/s.
int64_t MosaicBudget(int w, int h);
// The message of a viewer in no mosaic: state "off", no cells.
std::string MosaicOffMessage(const std::string& mid);
// The message with "mid" after "state" (and "code"), for one viewer.
json::OrderedJson WithMid(const json::OrderedJson& message, const std::string& mid);

}  // namespace tavrel::live
