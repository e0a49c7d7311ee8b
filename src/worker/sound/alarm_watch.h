// Alarm listening: keeps an audio tap with an alarm listener on the "sd"
// stream of every enabled camera whose owner turned listening on, turns what
// the listeners hear into "smoke_alarm" and "co_alarm" events (picture,
// built-in critical push, the user's alarm rules) and closes them after a
// quiet time.
//
// One AlarmWatch per worker. Its rounds are a job of the hub's timer queue
// (a round every 5 s) and tasks a Kick starts; the listeners' packet
// handling runs on each stream's delivery thread and only queues what it
// heard (at most kHeardQueue waiting; more are dropped and counted); a drain
// task armed by Start handles them. Lock order: round_mu_ (one round at a
// time), then wmu_ (event writes), then mu_ (the table), then a listener's
// own lock. Stream calls that may block (AddConsumer, RemoveConsumer) are
// never made under mu_; a tap whose listener left the table meanwhile is
// removed by a task.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "alarmsound/listener.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/zone.h"
#include "rules/rule.h"
#include "worker/hub/drain_task.h"

namespace tavrel::live {
class Stream;
class AudioTap;
}  // namespace tavrel::live
namespace tavrel::store {
class Store;
struct Event;
}  // namespace tavrel::store
namespace tavrel::rules {
class Secrets;
}

namespace tavrel::worker {

class Periodic;

// The meta key of the settings: a JSON object camera id -> setting.
inline constexpr std::string_view kAlarmListeningKey = "alarm_listening";

struct AlarmSetting {
  bool enabled = false;
  bool notify = true;
};

// The latest alarm event of a camera, as the API shows it.
struct AlarmLast {
  std::string event_id;
  std::string kind;
  int64_t at_ms = 0;
};

// The push of an alarm run.
struct AlarmPush {
  std::string category = "sound_alarm";
  std::string event_id;
  std::string text_key;  // "event.smoke_alarm" or "event.co_alarm"
  std::vector<std::string> text_args;
  std::string level = "critical";
  std::string kind = "alarm";
};

// One run of actions for an alarm, as the hub's action executor takes it.
struct AlarmRun {
  std::string source;  // "alarm" (the built-in push) or "rule"
  std::string rule_id, rule_name, trigger;
  std::string run_id;  // the event id
  rules::Occurrence occ;
  std::map<std::string, std::string> vars;
  AlarmPush push;
  std::vector<std::string> events;
  std::vector<std::string> accounts;  // the built-in push's share viewers
  bool safety = true;    // camera mutes and the push gate do not hold it back
  bool picture = false;  // the event has a stored picture to read
  bool test = false;
};

// What alarm listening needs of the worker. Every method may be called from
// any thread and must not call back into the AlarmWatch.
class AlarmHost {
 public:
  virtual ~AlarmHost() = default;
  virtual base::Clock& clock() = 0;
  virtual store::Store& store() = 0;
  virtual std::filesystem::path data_dir() = 0;
  // The camera's "sd" stream; throws when there is none (offline, unknown).
  virtual std::shared_ptr<live::Stream> Source(const std::string& did) = 0;
  // Whether the camera's combined stream status is "online".
  virtual bool StreamOnline(const std::string& did) = 0;
  // A JPEG of the camera's newest keyframe at most max_width pixels wide;
  // nothing when none comes within the deadline.
  virtual std::optional<base::Bytes> KeyframeJpeg(const std::string& did, int max_width,
                                                  std::chrono::milliseconds deadline) = 0;
  // Publishes an event row to live viewers.
  virtual void Publish(const store::Event& event) = 0;
  // The share viewers allowed to receive alerts for the camera.
  virtual std::vector<std::string> AlertRecipients(const std::string& did) = 0;
  // The hub's action executor: runs the actions within the deadline.
  virtual std::vector<rules::Result> RunAll(const AlarmRun& run, const std::vector<rules::Action>& actions,
                                            std::chrono::milliseconds deadline, std::stop_token stop) = 0;
  // The rule secrets; null when there are none.
  virtual const rules::Secrets* secrets() = 0;
  // The schedule zone: the configured one, else the machine's.
  virtual base::Zone zone() = 0;
  // Starts a task of the worker's task group.
  virtual void Start(std::function<void(std::stop_token)> task) = 0;
};

class AlarmWatch {
 public:
  static constexpr std::chrono::milliseconds kRound{5000};
  static constexpr int64_t kRetryMs = 30'000;
  static constexpr int64_t kNoAudioRetryMs = 60'000;
  static constexpr int64_t kSmokeQuietMs = 30'000;
  static constexpr int64_t kCoQuietMs = 90'000;
  static constexpr std::chrono::milliseconds kPictureDeadline{4000};
  static constexpr int kPictureWidth = 1280;
  static constexpr std::chrono::milliseconds kRunDeadline{30'000};
  static constexpr size_t kHeardQueue = 64;

  explicit AlarmWatch(AlarmHost& host);
  // Detaches every listener still attached (when Stop never ran).
  ~AlarmWatch();
  AlarmWatch(const AlarmWatch&) = delete;
  AlarmWatch& operator=(const AlarmWatch&) = delete;

  // Puts the watch on the timer queue: its first job closes stale alarm
  // events, then a round runs at once and 5 s after each, until the queue
  // stops (the run's end or the worker's reset) or Stop.
  void Start(Periodic& periodic);
  // No round runs after this (one running is waited for); detaches every
  // listener. Open events stay open; the next start closes them.
  void Stop();
  // Runs a round at once on a task; never blocks (a kicked round not yet
  // begun absorbs more). Nothing before Start, or once the host's tasks
  // are stopped.
  void Kick();

  // One round: reconcile the listeners with the settings and cameras, run
  // the watchdog, close quiet alarms.
  void Round();
  // Closes every open alarm event left by an earlier run.
  void CloseStale();
  // Handles the detections queued so far; returns how many.
  size_t HandleHeard();
  uint64_t dropped() const { return inbox_->dropped.load(); }

  // The stored settings; read or parse errors give an empty map.
  std::map<std::string, AlarmSetting> Settings();
  // Stores the camera's setting (removed when off with notify on); throws
  // the store's error.
  void SetSetting(const std::string& did, bool enabled, bool notify);
  // The camera's listener, or null.
  std::shared_ptr<alarmsound::Listener> ListenerOf(const std::string& did);
  // The latest alarm opened since start, if any.
  std::optional<AlarmLast> LastOf(const std::string& did);
  // Runs the rule's actions once as a test ("evt_test", no event row).
  std::vector<rules::Result> TestRule(const rules::Rule& rule, std::stop_token stop);

 private:
  struct Entry;
  struct Open {
    std::string id, kind;
    int64_t last_ms = 0;
  };
  struct Queued {
    std::string did;
    alarmsound::Heard heard;
  };
  // What the taps heard, shared with them: a tap's delivery may outlive the
  // watch by a packet.
  struct Inbox {
    base::BoundedQueue<Queued> queue{kHeardQueue};
    std::atomic<uint64_t> dropped{0};
    std::shared_ptr<DrainTask> drain;  // its consumer, on demand while Run runs
  };
  // Takes what the taps queued, until the inbox is empty or stop.
  void DrainInbox(std::stop_token stop);
  // A round unless stopped; false when stopped.
  bool GuardedRound();

  void Attach(const std::string& did, bool eligible);
  void Detach(const std::string& did, const std::shared_ptr<Entry>& e);
  void DetachAll();
  void Watchdog(const std::string& did, Entry& e, int64_t since_ms);
  std::shared_ptr<Entry> EntryOf(const std::string& did);
  void Heard(const std::string& did, const alarmsound::Heard& heard);
  void CloseQuiet();
  void End(const std::string& event_id);
  std::string Picture(const std::string& did, const store::Event& event);
  void Actions(const std::string& did, const std::string& kind, const std::string& event_id, int64_t at_ms,
               std::stop_token stop);
  AlarmRun MakeRun(std::string source, const std::string& event_id, const rules::Rule& rule,
                   const rules::Occurrence& occ);

  AlarmHost& host_;
  std::mutex wmu_;  // serialises alarm event writes
  std::mutex mu_;   // guards the three maps and every Entry's attach fields
  std::map<std::string, std::shared_ptr<Entry>> listeners_;
  std::map<std::string, Open> open_;  // key: did "|" event kind
  std::map<std::string, AlarmLast> last_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::mutex round_mu_;   // held through a round started by Start or Kick
  bool stopped_ = false;  // guarded by round_mu_
  std::mutex kick_mu_;    // guards the two below
  bool started_ = false;
  bool kick_pending_ = false;
};

}  // namespace tavrel::worker
