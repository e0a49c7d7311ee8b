// Object locks in the worker: the locks API, the reference picture files,
// the hand-off of each camera's locks to the analysis (at once after an
// edit, and on a 30 s check while schedules open and close), the lock
// states published to the owner's viewers, and the lock incidents with the
// open-alerts list.
//
// Who may call: the locks routes are the owner's; a shared viewer, whatever
// its grant holds, is refused 403 before anything is read.
//
// Secrets: header values of a lock's actions that are secret are stored
// sealed (the rule sealing, with the lock id in the rule id's place), shown
// masked, kept when sent back masked, and never logged or put in an error.
//
// Threads: every method may run on any task. Four locks, none held while
// another is taken, nor across a store write, an analysis, hub or executor
// call: mu_ (signatures, the no-seed marks, people near locks), inc_mu_ (the
// incidents' quiet times; also across the store steps of one incident
// write, so events, sweeps and acknowledgements of one incident do not
// interleave) and the hand-off locks (one of kHandOffStripes by camera,
// held across building a camera's set and handing it over, so two
// hand-offs of one camera reach the analysis in the order they read the
// store), and the memo lock of decoded definitions (one look-up or store).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/zone.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "locks/definition.h"
#include "locks/handoff.h"
#include "locks/incident.h"
#include "store/locks.h"
#include "store/store.h"
#include "vision/lock/approach.h"
#include "vision/lock/lock.h"
#include "worker/hub/config.h"
#include "worker/locks/captures.h"
#include "worker/locks/lock_pictures.h"

namespace tavrel::actions {
class Executor;
}
namespace tavrel::analysis {
class Service;
}
namespace tavrel::gallery {
class Store;
}
namespace tavrel::live {
class Hub;
}
namespace tavrel::rules {
class Secrets;
}

namespace tavrel::worker {

class CameraAccess;
class FFmpegRunner;
class Periodic;
class RouteBindings;
class TaskGroup;

inline constexpr std::chrono::milliseconds kLockLoopEvery{30'000};

// What the locks use of the running analysis service.
class LockAnalysis {
 public:
  virtual ~LockAnalysis() = default;
  // Hands the camera's set to its lock monitor when the camera is analysed.
  virtual void SetLocks(const std::string& did, std::vector<lock::Lock> locks, lock::References refs) = 0;
  // The monitor forgets what it learned of the lock and takes new references.
  virtual void Rereference(const std::string& did, const std::string& lock_id) = 0;
  virtual std::vector<lock::Status> LockStatuses(const std::string& did) = 0;
  // The detector on a captured picture and on the camera's reference
  // pictures ("", "day", "night"); throw the detector's errors. Unless
  // overridden: nothing available.
  virtual analysis::RefDetections DetectPicture(std::stop_token, const std::string&, const img::RGB&, int64_t) {
    return {};
  }
  virtual analysis::RefDetections ReferenceDetections(std::stop_token, const std::string&, const std::string&) {
    return {};
  }
};

// The analysis service as LockAnalysis; null for null.
std::shared_ptr<LockAnalysis> ServiceAnalysis(std::shared_ptr<analysis::Service> service);

struct LockServiceOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  std::filesystem::path data_dir = {};
  std::string time_zone = {};  // empty: the machine's
  int analysis_width = 0;
  TaskGroup* tasks = nullptr;  // the alert publications' tasks
  // The running analysis service; null (or none) while it does not run.
  std::function<std::shared_ptr<LockAnalysis>()> analysis = {};
  // The viewers' state hub; null (or none) while the worker has no engine.
  std::function<live::Hub*()> hub = {};
  // The hub's one executor and the rule secrets; called after construction.
  std::function<actions::Executor&()> executor = {};
  std::function<const rules::Secrets&()> secrets = {};
  // Makes the engine read the rules again.
  std::function<void()> reload_rules = {};
  // The live pictures of lock setup: the cameras' streams and the ffmpeg
  // runner (null: the shared one); the hooks replace the live picture and
  // the detector when set.
  CameraAccess* cameras = nullptr;
  FFmpegRunner* ffmpeg = nullptr;
  CaptureFrameFn capture_frame = {};
  CaptureDetectionsFn capture_detections = {};
  // The people gallery whose groups a lock may leave out; null (or none)
  // while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery = {};
};

class LockService {
 public:
  explicit LockService(LockServiceOptions options);
  ~LockService();
  LockService(const LockService&) = delete;
  LockService& operator=(const LockService&) = delete;

  // Binds its routes to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);
  // The lock loop: a 30 s job of the worker's periodic queue.
  void Start(Periodic& periodic);
  // Seals secret header values stored in the clear, once at start.
  void ResealLocks();

  // Handlers.
  void HandleAllLocks(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLocks(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockBatch(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockPatch(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockArm(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockDisarm(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockRereference(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockReference(httpserver::ResponseWriter& w, httpserver::Request& r);
  // Live captures (captures_routes.cpp), camera reference pictures and
  // detections (reference_routes.cpp).
  void HandleCapture(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCapturePicture(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleReference(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleReferenceTake(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleDetections(httpserver::ResponseWriter& w, httpserver::Request& r);

  // captureFrame: the hook's picture (a failure is 503 camera_offline), else
  // the live one.
  KeyframePicture CaptureFrame(std::stop_token stop, const std::string& did);
  // capture: a live picture no older than 3 s, decoded, scaled, detected
  // and kept; else the status and code of the reply.
  std::variant<std::shared_ptr<const KeptCapture>, KeyframePicture> Capture(std::stop_token stop,
                                                                              const std::string& did);
  // captureOf: none for no id; the kept capture of the camera; else throws
  // the LockError 409 unknown_capture.
  std::shared_ptr<const KeptCapture> CaptureOf(const std::string& did, const std::optional<std::string>& id);
  // The detector on a captured picture: the hook, else the running
  // analysis, else nothing available; throws the detector's errors.
  analysis::RefDetections DetectPicture(std::stop_token stop, const std::string& did, const img::RGB& pic,
                                        int64_t at_ms);
  // The camera's reference detections; without the analysis nothing
  // available. Throws the detector's errors.
  analysis::RefDetections ReferenceDetections(std::stop_token stop, const std::string& did,
                                              const std::string& lighting);

  // Arming and the hand-off.
  // Per camera, its live locks armed now (switch and schedule); empty on
  // a store error.
  std::map<std::string, int64_t, std::less<>> ArmedLocks();
  // The camera's watchable locks and references, as the analysis' Locks
  // callback wants them.
  std::pair<std::vector<lock::Lock>, std::shared_ptr<const lock::References>> AnalysisLocks(const std::string& did);
  // Hands the camera's locks to the analysis (when it runs), then
  // publishes its lock states.
  void PushLocks(const std::string& did);
  // One pass of the lock loop: pushes each camera whose set changed.
  void LockSchedules();
  void PublishLocks(const std::string& did);
  // The camera's lock states as the viewers get them; throws the store's
  // errors.
  json::Json LockStates(const std::string& did);
  // The people near the camera's locks as the analysis last reported them.
  void SetPeople(const std::string& did, std::vector<lock::PersonNear> people);
  // After a change of the camera's view: drops the lock's learned picture
  // (writing the capture as its own when given), marks it unknown and asks
  // the analysis to learn it again. Throws the decode or store error.
  void RenewLockReference(const store::StoredLock& lock, const LockCapture* capture = nullptr);

  // Incidents.
  // The sweep, from the alert loop once a second.
  void LockIncidentTick(int64_t now_ms);
  // Closes an open incident as acked by `by` (a JSON text) or records the
  // verdict of a closed one. Throws the read's error, and the close's
  // write error, so the acknowledgement is not reported done.
  void AckLockIncident(const std::string& id, const std::string& by, const std::string& verdict);
  // Every open lock incident as its alert view, oldest first; none on a
  // store error.
  json::Json LockAlerts();
  json::OrderedJson IncidentAlert(const store::LockIncident& inc);
  // Opens or joins the lock's incident for an event; returns whether it
  // is worth a push. Throws the store's read or write error.
  bool LockIncident(int64_t at_ms, const store::StoredLock& lock, const std::string& kind, const std::string& event_id,
                    store::LockIncident* out = nullptr);
  bool PersonNearLock(const std::string& did, const std::string& lock_id);

  LockPictures& Pictures() { return pictures_; }

  // The {did} path check of the lock routes (the tracking routes share
  // it): the camera id when it is in normal form and stored, else none
  // after answering 404 "no such camera".
  std::optional<std::string> LockCamera(httpserver::ResponseWriter& w, const httpserver::Request& r);

 private:
  struct Loaded;
  // Resolvers: false after answering 404 (or 403).
  bool Owner(httpserver::ResponseWriter& w, const httpserver::Request& r);
  std::optional<store::StoredLock> LoadLock(httpserver::ResponseWriter& w, const httpserver::Request& r);
  // The owner's request with an empty body (or {}) on a known camera.
  std::optional<std::string> OwnerCamera(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void LockFail(httpserver::ResponseWriter& w, const std::exception& e, bool with_index);
  json::OrderedJson LockJson(const store::StoredLock& row);
  json::Json OpenIncidentJson(const std::string& lock_id);
  void LocksEdited(const std::string& did);
  void SetArmed(httpserver::ResponseWriter& w, httpserver::Request& r, bool armed);
  void LockStopped(const std::string& lock_id, const std::string& why);
  void LockStoppedIncidents(const std::vector<std::string>& ids, const std::string& reason);
  void OrphanRules(const std::vector<std::string>& rule_ids);
  void CloseLockIncident(const std::string& state, const std::string& reason, int64_t at_ms, store::LockIncident inc,
                         const std::string& by);
  void PublishLockIncident(const store::LockIncident& inc);
  // Throws the close write's error (after logging it).
  void CloseOrThrow(const std::string& state, const std::string& reason, int64_t at_ms, store::LockIncident inc,
                    const std::string& by);
  std::map<std::string, lock::Status> LiveLockStates(const std::string& did);
  std::shared_ptr<LockAnalysis> Analysis();
  live::Hub* Hub();
  std::mutex& HandOffLock(const std::string& did);
  // renewLockReference: the stored row after the renewal.
  store::StoredLock RenewStored(store::StoredLock lock, const LockCapture* capture);

  // Validates and stores new locks of the camera, all or nothing; answers
  // and gives none on failure.
  std::optional<std::vector<store::StoredLock>> CreateLocks(httpserver::ResponseWriter& w, std::stop_token stop,
                                                            const std::string& did,
                                                            std::vector<locks::LockInput> inputs, bool batch);
  void PutNewLocks(const std::string& did, const std::vector<store::StoredLock>& rows,
                   const std::vector<std::optional<LockCapture>>& captures);
  locks::LockDef DecodeDef(const store::StoredLock& row);
  std::shared_ptr<gallery::Store> Gallery() const { return opts_.gallery ? opts_.gallery() : nullptr; }

  LockServiceOptions opts_;
  store::Store& store_;
  base::Clock& clock_;
  base::Zone zone_;
  LockPictures pictures_;
  CaptureStore captures_;

  std::mutex mu_;
  locks::HandOffMarks marks_;  // guarded by mu_
  // Replaced whole by each report, never changed in place.
  std::map<std::string, std::shared_ptr<const std::vector<lock::PersonNear>>> people_;  // guarded by mu_

  std::mutex inc_mu_;
  locks::IncidentClock inc_clock_;  // guarded by inc_mu_

  // The camera's definitions decoded for its published states, by lock id
  // with the text they came from (a changed text is decoded again); each
  // camera's entry holds only its live locks.
  std::shared_ptr<const locks::LockDef> StateDef(
      const std::string& did, const store::StoredLock& row,
      std::map<std::string, std::pair<std::string, std::shared_ptr<const locks::LockDef>>>& next);
  std::mutex defs_mu_;  // guards defs_; held for one look-up or store
  std::map<std::string, std::map<std::string, std::pair<std::string, std::shared_ptr<const locks::LockDef>>>> defs_;

  static constexpr size_t kHandOffStripes = 16;
  std::array<std::mutex, kHandOffStripes> hand_off_;
};

}  // namespace tavrel::worker
