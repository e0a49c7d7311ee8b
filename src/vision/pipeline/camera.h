// One analysed camera: SD packets come in through Push on the stream's
// delivery task; the camera's own task takes decoded frames and runs the
// per-frame stages. Without activity the camera is idle: its decoder
// delivers keyframes only and only motion runs on them. Motion in a
// keyframe, or a burst of unusually large packets, wakes it; awake it
// decodes at a capped rate and detects on every frame.
//
// Modes and their SD decoder rates (L: the effective degrade level):
// idle keyframes only; awake DegradedFPS when L > 0, else AwakeFPS; focus
// FocusFPS; guard FocusFPS when L > 0, else GuardFPS.
//
// Ownership: the Pipeline owns its cameras; a Camera handed out must not be
// used after its Pipeline is gone.
//
// Tracks: every track the tracker reports gets a record; a track is
// reported ("track_started") once confirmed inside the zones, and every
// started track gets "track_ended" when the tracker removes it, when the
// camera goes idle and when its task ends (removed camera, closed pipeline).
//
// Threading: Push from the stream's task, never blocking; PushHD from the
// HD stream's task and HDReleased from the HD runner (both go to the HD
// feed, see hd_feed.h); SetLocks, Rereference, SetAnimals and LockStatuses
// from any task, never blocking; everything else runs on the camera's task,
// started and joined by the Pipeline. They share only the size gate
// (size_mu_), the stream clock (its own lock), the wake queue, the lock
// command queue (its own lock), the atomics, the HD feed and the decoder
// (thread-safe). Only the camera's task touches the lock monitor, the
// tracker and the track records. The HD feed closes when the task ends,
// before the SD decoder.
// Lock order: the pipeline's mu, then mode_mu_, then the decoder's own. A
// mode change emits "camera_mode" under mode_mu_ (and, when the pipeline
// starts an always-awake camera, under the pipeline's mu): observers and
// the log function must never block or call back into the pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/encoding.h"
#include "vision/lock/monitor.h"
#include "vision/motion/detector.h"
#include "vision/motion/size_gate.h"
#include "vision/pipeline/eye_window.h"
#include "vision/pipeline/faces.h"
#include "vision/pipeline/hd_feed.h"
#include "vision/pipeline/lock_commands.h"
#include "vision/pipeline/lock_watch.h"
#include "vision/pipeline/shared.h"
#include "vision/pipeline/stream_clock.h"
#include "vision/pipeline/track_state.h"
#include "vision/pipeline/visits.h"
#include "vision/pipeline/wake_queue.h"
#include "vision/track/tracker.h"

namespace tavrel::vision::pipeline {

enum class Mode : int32_t { kIdle = 0, kAwake = 1, kFocus = 2, kGuard = 3 };
// "idle", "awake", "focus", "guard".
std::string_view ModeName(Mode m);

struct CameraStats {
  std::string mode;
  decode::Stats decoder;
  uint64_t frames_analysed = 0;
  uint64_t frames_detected = 0;
  uint64_t face_runs = 0;
  uint64_t pose_runs = 0;  // gestures and body tests, failed ones included
  int tracks = 0;
  uint64_t detections_dropped = 0;  // boxes or scores not finite, boxes without area in the picture
  HDStats hd;
};

class Camera {
  friend struct CameraTesting;

 public:
  // Built by Pipeline::AddCamera from the completed configuration.
  Camera(Shared& shared, CameraConfig cfg, std::shared_ptr<FrameSource> dec);
  ~Camera();  // Join
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  const std::string& ID() const { return cfg_.id; }
  // One access unit of the SD stream, in stream order. The bytes are
  // shared, never copied. Never blocks; null data counts as empty.
  void Push(const std::string& codec, std::shared_ptr<const base::Bytes> data, uint32_t ts, bool keyframe);
  // One access unit of the HD stream, for the HD feed; never blocks beyond
  // the feed's lock.
  void PushHD(const std::string& codec, std::shared_ptr<const base::Bytes> data, uint32_t ts, bool keyframe) {
    hd_->Push(codec, std::move(data), ts, keyframe);
  }
  // The analysis service has unsubscribed the HD stream.
  void HDReleased() { hd_->Released(); }
  // The HD picture within HDMaxSkew of the SD frame's receive time, or null.
  NV12Ptr HDPicture(const decode::Frame& sd) const;
  // The HD feed (camera task: SetWanted, FrameNear, Coming).
  HDFeed& hd() const { return *hd_; }

  Mode mode() const { return Mode(mode_.load()); }
  CameraStats Stats() const;
  const CameraConfig& config() const { return cfg_; }

  // The lock statuses last published, in the monitor's lock order.
  std::vector<lock::Status> LockStatuses() const { return *lock_status_.load(); }
  // Queue a change of the camera's locks, applied at the start of the next
  // analysed frame (in queue order, at that frame's time). A new SetLocks
  // replaces a SetLocks still queued. False when the queue is full: the
  // command is dropped and logged ("pipeline: <id>: lock command queue
  // full"), and the caller may retry.
  bool SetLocks(std::vector<lock::Lock> locks, lock::References refs);
  bool Rereference(std::string lock_id);
  // The animal labels that are tracked from the next frame on, replacing
  // the configuration's; compared byte for byte.
  void SetAnimals(std::vector<std::string> labels);

  // Pipeline side. A new frame watcher: an idle camera wakes at its next
  // wake check, without a wake measurement. Never blocks.
  void WakeForWatch();
  // Start: under the pipeline's stop token, once; a watched camera starts
  // awake.
  void Start(std::stop_token pipeline);
  // Cancels the task.
  void Stop() { stop_.request_stop(); }
  // Waits until the task has ended (decoder closed); nothing if never
  // started. Idempotent.
  void Join();

 private:
  void Run(std::stop_token stop);
  // The next frame within 1 s; none after a wake, a stop or the second
  // without a frame (each handled here).
  std::optional<decode::Frame> WaitFrame(std::stop_token stop);
  void Process(std::stop_token stop, int64_t dequeued_ns, decode::Frame frame);
  // Detection and what follows; false when the detection failed.
  bool DetectStage(std::stop_token stop, const RGBPtr& pic, int64_t frame_ns, const motion::Result& motion,
                   const decode::Frame& frame);
  // The SD frame the stages after detection see.
  struct Analysed {
    const RGBPtr& pic;
    const decode::Frame& frame;  // its receive time; the image moved to pic
    const motion::Result& motion;
  };

  // Tracking stage (tracking.cpp).
  void Track(std::stop_token stop, std::vector<detect::Object>& dets, int64_t now_ns, const Analysed& f);
  // Keeps at most 32 animals a frame, of the tracked labels only.
  void KeepAnimals(std::vector<detect::Object>& dets) const;
  bool InZones(const Box& nb) const;
  void StartTrack(TrackState& st, const track::Track& t, const Box& nb, const Analysed& f, int64_t now_ns);
  void EndTrack(int64_t now_ns, const track::Track& t);
  // Ages the tracker when no frame could be analysed.
  void Expire(int64_t now_ns);
  // Ends every track (the task is ending); the tracker is kept.
  void EndAll(int64_t now_ns);
  // Ends every track and resets the tracker before the camera goes idle.
  void ParkAll(int64_t now_ns);
  void Regions(const std::vector<img::Rect>& boxes, const Analysed& f, int64_t now_ns);
  void ChooseMode(std::stop_token stop, int people, int64_t now_ns);
  int BusyTracks() const;

  // The people stage (people_stage.cpp): contacts, colours, rechecks,
  // faces, then per person the decision, its visit, back-propagation,
  // gesture, look and snapshot.
  struct PersonWork;
  void People(const std::vector<PersonWork>& work, const Analysed& f, int64_t now_ns);
  // Faces and identity decisions (camera_faces.cpp).
  void Recheck(TrackState& st, int64_t now_ns);
  void FaceStage(const std::vector<PersonWork>& work, const Analysed& f, int64_t now_ns);
  void AnalyzeGroup(const std::optional<HDFrame>& hd, std::vector<FaceDue>& due, const FaceGroup& g, const Analysed& f,
                    int64_t now_ns);
  void DecideIdentity(TrackState& st, const track::Track& t, const Analysed& f, int64_t now_ns);
  // Colour memory and identity swaps (camera_colour.cpp).
  void ObserveAppearance(const std::vector<PersonWork>& work, const Analysed& f,
                         const std::unordered_map<uint64_t, std::vector<uint64_t>>& partners, int64_t now_ns);
  void ResolveSwaps(const std::vector<PersonWork>& work, int64_t now_ns);
  void SwapIdentities(TrackState& a, TrackState& b, int64_t now_ns);
  // Visits (camera_visits.cpp).
  Visit VisitOf(uint64_t id, const TrackState& st, int64_t now_ns) const;
  void SyncVisit(uint64_t id, const TrackState& st, int64_t now_ns);
  void BackPropagate(uint64_t id, TrackState& st, const gallery::Index* index, int64_t now_ns);
  void LearnEnded(int64_t now_ns, const Visit& v);
  // Retracking (camera_retrack.cpp).
  std::unique_ptr<Inheritance> Retrack(uint64_t id, const TrackState& st, const gallery::Index* index, int64_t now_ns);
  identify::Result ApplyRetrack(uint64_t id, TrackState& st, const gallery::Index* index, int64_t now_ns,
                                identify::Result d);
  // Another live track of this camera reports person as known.
  bool ReportedElsewhere(uint64_t id, const std::string& person) const;
  // Hooks of the people stage, filled by the gesture and look stages
  // (camera_gesture.cpp, camera_look.cpp).
  void Gesture(TrackState& st, const track::Track& t, const Box& nb, const Analysed& f, int64_t now_ns);
  void Look(TrackState& st, const track::Track& t, const Box& nb, const Analysed& f, int64_t now_ns);

  // Movement, body and parked tests (camera_settle.cpp); nb normalised.
  static img::Rect Norm(const Box& nb);
  // A confirmed vehicle: settles after 10 s at its anchor (remembered as
  // parked, reported ended once), or moves off it (forgotten).
  void Stillness(TrackState& st, int64_t now_ns, const img::Rect& nb, const track::Track& t);
  // "track_ended" of a vehicle that settled; the track goes on, silent.
  void EndReport(TrackState& st, int64_t now_ns, const track::Track& t);
  // Ages the parked boxes by the analysed time since the last call (at
  // most 1 s); vehicles are the frame's confirmed vehicle boxes.
  void LookParked(const std::vector<img::Rect>& vehicles, int64_t now_ns);
  // Whether a pending person has moved (latched); remembers phantoms.
  bool PersonMoved(TrackState& st, int64_t now_ns, const img::Rect& nb);
  // Whether the pixel box px shows a body: a pose run at most every 200 ms
  // until one is found; true without a pose model, with ReportStillPeople
  // or at degrade level 2.
  bool HasBody(TrackState& st, int64_t now_ns, const img::Rect& px, const Analysed& f);
  // A visit of this camera, live or ended within 120 s, left where nb is.
  bool RecentPerson(int64_t now_ns, const img::Rect& nb) const;

  // Pose runs and frame watchers (camera_gesture.cpp, watchers.cpp).
  // The keypoints of an SD box, read from the HD picture near the frame
  // when there is one (keypoints then in the crop's pixels). Under the
  // camera's stop and the detection timeout; throws the estimator's
  // errors and pose::kBadBox. Every call counts as a pose run.
  pose::Keypoints EstimatePose(const img::Rect& box, const Analysed& f);
  bool Watched() const;
  void FeedWatch(const std::vector<detect::Object>& dets, const std::vector<track::Track>& tracks, const Analysed& f,
                 int64_t now_ns);

  // Snapshots, HD wishes and lock watching (camera_snapshot.cpp,
  // camera_locks.cpp).
  void MaybeSnapshot(TrackState& st, int64_t now_ns, const Box& nb, const Analysed& f, const track::Track& t);
  bool WantsHDPicture(int64_t now_ns) const;
  void UpdateHD(int64_t now_ns);
  // Whether the HD probe wants HD at now_ns; starts the next probe when due.
  bool Probing(int64_t now_ns);
  void ApplyLockCmds(int64_t now_ns);
  void WatchLocks(const std::vector<detect::Object>& dets, const std::vector<track::Track>& tracks, bool global,
                  bool idle, const Analysed& f, int64_t now_ns);
  void PublishStatuses();
  void SetMode(std::stop_token stop, Mode m, int64_t t_ns);
  void HandleWake(std::stop_token stop, const char* reason);
  void MaybeIdle(std::stop_token stop, int64_t t_ns);
  int64_t FrameTimeOf(const decode::Frame& f) const;
  void Emit(Observation o);
  // An observation of this camera at t_ns; with a track's id and class.
  Observation Observed(std::string_view kind, int64_t t_ns) const;
  Observation Observed(std::string_view kind, int64_t t_ns, uint64_t track_id, detect::Class cls) const;
  // The decoded picture's rate for a mode at level L.
  double RateFor(Mode m, int level) const;

  // Traces (camera_trace.cpp); each does nothing when tracing is off.
  void GapTrace(const StreamClock::Step& step, int64_t now_ns, bool hd);
  void StartFrameTrace(const decode::Frame& f, int64_t arrival_ns, int64_t dequeued_ns);
  void DetectErrorTrace(bool timeout);
  void FinishFrameTrace();
  void BeginWake(int64_t t_ns, const char* reason);
  void EndWake(const decode::Frame& f);

  Shared& p_;
  const CameraConfig cfg_;
  const std::shared_ptr<FrameSource> dec_;

  std::atomic<int32_t> mode_{0};
  std::mutex mode_mu_;  // held for a whole mode change

  std::mutex size_mu_;  // guards size_
  motion::SizeGate size_;

  WakeQueue wake_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;  // pipeline stop → stop_
  std::mutex join_mu_;                                             // serialises joins of task_
  std::thread task_;

  std::atomic<uint64_t> analysed_{0}, detected_{0}, face_runs_{0}, pose_runs_{0}, dropped_dets_{0};
  std::atomic<bool> watch_wake_{false};  // the pending wake is a new watcher's
  std::atomic<int32_t> n_tracks_{0};
  std::atomic<std::shared_ptr<const std::vector<std::string>>> animals_;  // null: the configuration's
  std::atomic<int64_t> wake_pkt_ns_{0};
  std::atomic<uint64_t> det_fails_{0};

  StreamClock sd_clock_;
  const std::shared_ptr<HDFeed> hd_;
  // Written by the face stage, read into HDStats.
  std::atomic<uint64_t> hd_runs_{0}, sd_runs_{0};
  EyeWindow eye_hd_, eye_sd_;
  runtime::Recorder hd_first_face_;

  // Camera task only.
  int64_t wake_at_ns_ = 0;
  int64_t last_active_ns_ = 0;
  std::unique_ptr<Trace> cur_trace_;
  std::unique_ptr<Trace> wake_trace_;
  decode::Stats wake_dec_;
  uint64_t wake_n_ = 0, wake_fails_ = 0;
  uint64_t sps_changes_ = 0;
  motion::Detector motion_;
  track::Tracker tracker_;
  TrackMap tracks_;
  std::unordered_map<std::string, bool> regions_;  // region id → occupied
  const identify::Config identify_;
  lock::Monitor locks_;
  int64_t last_lock_look_ns_ = 0;
  int64_t probe_at_ns_ = 0;  // start of the current HD probe (tracing's HDProbe)
  PeoplePacing people_;
  std::vector<LockCommand> cmds_;           // reused by ApplyLockCmds
  std::vector<track::Detection> track_in_;  // reused by Track
  std::vector<img::Rect> occupancy_;        // reused by Track
  struct PersonWork {
    const track::Track* t;
    TrackState* st;
    Box nb;
  };
  std::vector<PersonWork> person_work_;   // reused by Track
  BoxMap person_boxes_;                   // reused by Track: tentative and confirmed people
  std::vector<img::Rect> vehicle_boxes_;  // reused by Track
  const std::shared_ptr<ParkedSet> parked_;
  int64_t last_look_ns_ = 0;  // the last ageing of the parked set

  LockCommands lock_cmds_;
  std::atomic<LockStatusList> lock_status_;
};

}  // namespace tavrel::vision::pipeline
