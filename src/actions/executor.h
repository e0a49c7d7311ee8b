// The action executor: carries out the action list of one firing (a rule,
// a lock or zone incident, a check-in rule, a smoke or CO alarm, a test)
// and gives one Result per action. It knows nothing of the store, the cloud
// or the sound player: it reaches them only through the hooks it is built
// with, and an absent hook has the effect its comment names.
//
// The hub has one executor, built once by the worker. Every method may be
// called from any thread; hooks are called from many tasks at once and must
// be safe for that. The executor's locks (open alerts, picture caches) are
// never held across a hook, an encode or a network call. Background tasks
// (escalation jobs, picture uploads) are counted: WaitAlerts and
// WaitUploads wait for them, and the destructor stops and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/alerts.h"
#include "actions/picture_cache.h"
#include "actions/run.h"
#include "actions/tasks.h"
#include "actions/pictures.h"
#include "actions/pool.h"
#include "actions/poster.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/zone.h"
#include "cloud/cloud.h"
#include "rules/rule.h"
#include "rules/templates.h"

namespace tavrel::actions {

// The push gate's answer: send the push, or hold it and maybe send a digest.
struct GateAnswer {
  bool send = true;
  std::optional<Notification> digest;
};

struct Hooks {
  std::shared_ptr<const Poster> poster;                // none: a default Poster
  std::function<std::optional<base::Zone>()> location;  // none: the local zone
  base::Clock* clock = nullptr;                         // none: the system clock
  // The push sender of the moment; none (or null): notify fails "not_linked".
  std::function<std::shared_ptr<const Notifier>()> notifier;
  std::function<bool(const std::string& did)> muted;                               // none: never muted
  std::function<bool(const std::string& account, const std::string& did)> muted_for;  // "" = the owner
  std::function<std::vector<std::string>(const Run&)> recipients;  // none: the owner only
  std::shared_ptr<Devices> devices;                                 // none: no per-device data
  std::function<void(const std::vector<std::string>& events)> keep;  // throws; none: "no_target"
  std::function<rules::Result(const Run&, const rules::Action&, const std::string& text)> speaker;
  std::function<void(const Run&, const rules::Action&)> set_state;  // throws; none: "no_target"
  std::function<void(const Run&, const rules::Action&, const rules::Result&)> record;
  std::function<GateAnswer(const Run&, const Notification&)> gate;  // none: every push is sent
  std::function<void(const Run&, const Notification&, std::string_view kind, const std::vector<std::string>& devices,
                     bool delivered)>
      sent;
  int slots = 0;  // actions of RunAll at once; 0: no bound
  // Pauses between push attempts and picture upload attempts; none: 1 s, 3 s.
  std::optional<std::vector<std::chrono::milliseconds>> notify_backoff;
  // Stores a sealed push picture; throws cloud::CloudError or another error.
  std::function<void(const base::Deadline&, const std::string& key_id, const base::Bytes& sealed)> upload;
  std::chrono::milliseconds pic_wait{0};      // without a settle signal; 2.5 s when not above 0
  std::chrono::milliseconds pic_max_wait{0};  // with one; 4 s when not above 0
};

class Executor {
 public:
  explicit Executor(Hooks hooks);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // One Result per action, in list order. Every action but "escalate" runs
  // in a task of its own holding a slot (one on the caller's thread, the
  // others on the executor's pool); the run's open alert is armed after
  // all are done (not for tests or source "zone").
  std::vector<rules::Result> RunAll(const base::Deadline& ctx, const Run& run,
                                    const std::vector<rules::Action>& actions);
  // One action; records nothing.
  rules::Result Do(const base::Deadline& ctx, const Run& run, const rules::Action& action);
  rules::Vars Vars(const Run& run) const;
  // The push of a notify action before recipients and devices are added.
  Notification NotificationOf(const Run& run, const rules::Action& action) const;

  // Open alerts (alerts.h).
  void Tick(int64_t now_ms);
  bool Ack(const std::string& run_id, const std::string& by);
  std::vector<std::string> AckLock(const std::string& lock_id, const std::string& by);
  std::vector<std::string> AckIncident(const std::string& incident_id, const std::string& by);
  std::vector<Alert> Alerts() const;
  bool Alerted(const std::string& run_id) const;
  void WaitAlerts();
  void WaitUploads();

 private:
  int64_t NowMs() const;
  void Record(const Run& run, const rules::Action& action, const rules::Result& result);
  rules::Result Notify(const base::Deadline& ctx, const Run& run, const rules::Action& action);
  rules::Result State(const Run& run, const rules::Action& action);
  // The last failure, or null on success.
  std::exception_ptr NotifyWithRetry(const base::Deadline& ctx, const Notifier& sender, const Notification& push);
  // Runs the actions, each in a task of its own, and records them.
  void RunJob(const base::Deadline& ctx, const Run& run, const std::vector<rules::Action>& actions);
  std::optional<base::Bytes> Thumb(const base::Deadline& ctx, const Run& run);
  std::optional<PicKey> PicKeyOf(const Run& run);
  void Upload(const base::Deadline& ctx, const Run& run, const PicKey& key);

  const Hooks hooks_;
  const std::shared_ptr<const Poster> poster_;
  base::Clock& clock_;
  std::unique_ptr<base::BoundedQueue<char>> slots_;  // null: no bound
  AlertTable alerts_;
  std::unique_ptr<PictureCache> pics_;
  Pool pool_;      // RunAll's actions
  Tasks jobs_;     // escalation jobs
  Tasks uploads_;  // picture uploads; last, so they stop first
};

// The short code of an upload failure: "network" for one without a cloud
// answer, the cloud's code when it gave one, else "http_" and the status.
std::string UploadErrorCode(const std::exception_ptr& error);
// "" for an empty value; prefix + value when that matches
// ^[A-Za-z0-9:._-]{1,64}$; else prefix + 24 hex digits of the value's SHA-256.
std::string SafeID(std::string_view prefix, std::string_view value);

}  // namespace tavrel::actions
