#include "actions/executor.h"

#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"

namespace tavrel::actions {
namespace {

using namespace std::chrono_literals;

constexpr auto kJobTime = 30s;

rules::Result Fail(std::string error, int64_t status = 0) {
  rules::Result r;
  r.error = std::move(error);
  r.status = status;
  return r;
}

rules::Result Ok() {
  rules::Result r;
  r.ok = true;
  return r;
}

const cloud::CloudError* AsCloudError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const cloud::CloudError& c) {
    // The exception object outlives this frame: exception_ptr holds it.
    return &c;
  } catch (...) {
    return nullptr;
  }
}

bool CarriesPictures(const Notification& push) {
  for (const auto& [id, d] : push.per_device) {
    if (!d.pic.empty() && !d.skip) return true;
  }
  return false;
}

}  // namespace

Executor::Executor(Hooks hooks)
    : hooks_(std::move(hooks)),
      poster_(hooks_.poster ? hooks_.poster : std::make_shared<const Poster>()),
      clock_(hooks_.clock != nullptr ? *hooks_.clock : base::SystemClock()),
      slots_(hooks_.slots > 0 ? std::make_unique<base::BoundedQueue<char>>(hooks_.slots) : nullptr),
      pics_(std::make_unique<PictureCache>()) {}

Executor::~Executor() = default;

int64_t Executor::NowMs() const { return clock_.NowMs(); }

std::vector<rules::Result> Executor::RunAll(const base::Deadline& ctx, const Run& run,
                                            const std::vector<rules::Action>& actions) {
  std::vector<rules::Result> results(actions.size());
  auto task = [this, &ctx, &run, &actions, &results](size_t i) {
    if (slots_ && !slots_->Push(0, ctx.stop())) {
      results[i] = Fail("timeout");
      return;
    }
    if (actions[i].kind == "notify" && run.on_notify) run.on_notify("slot", NowMs());
    results[i] = Do(ctx, run, actions[i]);
    Record(run, actions[i], results[i]);
    if (slots_) slots_->TryPop();
  };
  // Every task but the one the caller's thread takes counts down here.
  std::mutex done_mu;
  std::condition_variable done_cv;
  size_t pending = 0;
  {
    std::optional<size_t> inline_task;  // the caller's thread takes one action itself
    for (size_t i = 0; i < actions.size(); ++i) {
      const rules::Action& action = actions[i];
      if (action.kind == "escalate") {
        results[i] = Ok();
        if (!run.test) continue;
        // A test shows what the escalation would do: its last failure.
        for (const auto& nested : action.actions) {
          rules::Result r = Do(ctx, run, nested);
          if (!r.ok) results[i] = r;
        }
        continue;
      }
      if (!inline_task) {
        inline_task = i;
        continue;
      }
      {
        std::lock_guard lock(done_mu);
        ++pending;
      }
      pool_.Submit([&, i] {
        task(i);
        std::lock_guard lock(done_mu);
        if (--pending == 0) done_cv.notify_all();
      });
    }
    if (inline_task) task(*inline_task);
  }
  std::unique_lock lock(done_mu);
  done_cv.wait(lock, [&] { return pending == 0; });
  lock.unlock();
  if (!run.test && run.source != "zone") alerts_.Arm(run, actions, NowMs());
  return results;
}

void Executor::Record(const Run& run, const rules::Action& action, const rules::Result& result) {
  if (!result.ok && result.error != "camera_muted" && result.error != "sound_cooldown") {
    log::Warn("action failed", {{"source", run.source},
                                {"rule_id", run.rule_id},
                                {"action", action.kind},
                                {"error", result.error},
                                {"status", result.status}});
  }
  if (run.test || !hooks_.record) return;
  if (run.ready) run.ready();
  hooks_.record(run, action, result);
}

rules::Result Executor::Do(const base::Deadline& ctx, const Run& run, const rules::Action& action) {
  const int64_t start = NowMs();
  rules::Result r;
  if (action.kind == "http_post") return poster_->Post(ctx, Vars(run), action);
  if (action.kind == "sound") {
    rules::Action post = action;
    post.kind = "http_post";
    post.duration_seconds = 0;
    rules::Vars vars = Vars(run);
    if (action.duration_seconds > 0) vars["duration_seconds"] = std::to_string(action.duration_seconds);
    return poster_->Post(ctx, vars, post);
  }
  if (action.kind == "notify") {
    r = Notify(ctx, run, action);
  } else if (action.kind == "speaker") {
    if (!hooks_.speaker) {
      r = Fail("sound_unavailable");
    } else {
      const std::string text = action.mode == "speak" ? rules::SpeechText(Vars(run), action) : "";
      r = hooks_.speaker(run, action, text);
    }
  } else if (action.kind == "state") {
    r = State(run, action);
  } else if (action.kind == "keep") {
    if (run.events.empty()) {
      r = Fail("no_picture");
    } else if (!hooks_.keep) {
      r = Fail("no_target");
    } else {
      try {
        hooks_.keep(run.events);
        r = Ok();
      } catch (const std::exception&) {
        r = Fail("not_found");
      }
    }
  } else if (action.kind == "escalate") {
    r = Ok();
  } else {
    r = Fail("unknown_action");
  }
  r.duration_ms = NowMs() - start;
  return r;
}

rules::Result Executor::State(const Run& run, const rules::Action& action) {
  try {
    if (!action.state.empty()) {
      if (run.set_state) {
        run.set_state(action);
      } else if (hooks_.set_state) {
        hooks_.set_state(run, action);
      } else {
        return Fail("no_target");
      }
      return Ok();
    }
  } catch (const std::exception&) {
    return Fail("no_target");
  }
  if (!run.publish) return Fail("publish_failed");
  try {
    run.publish(action);
  } catch (const std::exception&) {
    return Fail("publish_failed");
  }
  return Ok();
}

rules::Vars Executor::Vars(const Run& run) const {
  std::optional<base::Zone> zone;
  if (hooks_.location) zone = hooks_.location();
  rules::Vars vars = rules::VarsOf(run.occ, zone ? *zone : base::Zone::Local());
  if (!run.trigger.empty()) {
    auto it = vars.find("event");
    if (it == vars.end() || it->second.empty()) vars["event"] = run.trigger;
  }
  if (!run.run_id.empty()) vars["event_id"] = run.run_id;
  for (const auto& [k, v] : run.vars) vars[k] = v;
  vars["repeat"] = std::to_string(run.repeat);
  return vars;
}

Notification Executor::NotificationOf(const Run& run, const rules::Action& action) const {
  Notification n = run.push;
  if (n.event_id.empty()) n.event_id = run.run_id;
  if (!action.level.empty()) n.level = action.level;
  if (n.level.empty()) n.level = run.safety ? "time_sensitive" : "normal";
  if (n.camera.empty()) n.camera = run.occ.did;
  if (n.thread_id.empty()) {
    if (!run.thread.empty()) {
      n.thread_id = SafeID("", run.thread);
    } else if (!run.occ.did.empty()) {
      n.thread_id = SafeID("cam:", run.occ.did);
    }
  }
  if (n.collapse_id.empty()) n.collapse_id = SafeID("", run.incident.empty() ? n.event_id : run.incident);
  n.relevance = run.safety || n.level == "critical" ? 1.0 : n.level == "time_sensitive" ? 0.8 : 0.5;
  n.repeat = run.repeat;
  return n;
}

rules::Result Executor::Notify(const base::Deadline& ctx, const Run& run, const rules::Action& action) {
  const std::string& did = run.occ.did;
  if (!run.safety && hooks_.muted && hooks_.muted(did)) return Fail("camera_muted");
  std::shared_ptr<const Notifier> sender = hooks_.notifier ? hooks_.notifier() : nullptr;
  if (run.on_notify) run.on_notify("notifier", NowMs());
  if (!sender) return Fail("not_linked");
  Notification push = NotificationOf(run, action);

  std::vector<std::string> candidates = run.accounts ? run.accounts(action)
                                        : hooks_.recipients ? hooks_.recipients(run)
                                                            : std::vector<std::string>{};
  std::vector<std::string> targets;
  std::set<std::string> seen;
  for (const auto& account : candidates) {
    if (action.recipients && std::find(action.recipients->begin(), action.recipients->end(), account) ==
                                 action.recipients->end()) {
      continue;
    }
    if (!did.empty() && hooks_.muted_for && hooks_.muted_for(account, did)) continue;
    if (seen.insert(account).second) targets.push_back(account);
  }
  const bool owner = did.empty() || !hooks_.muted_for || !hooks_.muted_for("", did);
  if (!owner) {
    if (targets.empty()) return Fail("camera_muted");
    push.owner = false;
  }
  if (!targets.empty()) push.recipients = targets;

  std::optional<PicKey> pic;
  if (hooks_.devices && hooks_.devices->Wants(owner, targets)) {
    std::optional<base::Bytes> thumb;
    if (action.snapshot && run.picture) {
      thumb = Thumb(ctx, run);
      if (hooks_.upload && !run.test) pic = PicKeyOf(run);
    }
    const bool unseen = run.repeat == 0 && !run.test && !run.update;
    hooks_.devices->PerDevice(push, owner, targets, thumb ? &*thumb : nullptr, pic ? &*pic : nullptr, unseen);
  }

  if (hooks_.gate && !run.test && !run.safety) {
    const GateAnswer gate = hooks_.gate(run, push);
    if (!gate.send) {
      if (gate.digest) {
        Notification digest = *gate.digest;
        digest.owner = push.owner;
        digest.recipients = push.recipients;
        const bool delivered = !NotifyWithRetry(ctx, *sender, digest);
        if (hooks_.sent) hooks_.sent(run, digest, "digest", {}, delivered);
      }
      return Fail("camera_cap");
    }
  }

  if (pic && CarriesPictures(push)) Upload(ctx, run, *pic);

  if (run.on_notify) run.on_notify("notify_start", NowMs());
  std::exception_ptr error = NotifyWithRetry(ctx, *sender, push);
  if (error) {
    const cloud::CloudError* c = AsCloudError(error);
    if (c != nullptr && c->status() == 400 && CarriesPictures(push)) {
      // The cloud refused the pictures: the push goes again without them.
      for (auto& [id, d] : push.per_device) d.pic.clear();
      error = NotifyWithRetry(ctx, *sender, push);
    }
  }
  if (run.on_notify) run.on_notify("notify_end", NowMs());

  if (hooks_.sent && !run.test) {
    std::vector<std::string> devices;
    for (const auto& [id, d] : push.per_device) {
      if (!d.skip) devices.push_back(id);
    }
    std::sort(devices.begin(), devices.end());
    hooks_.sent(run, push, "push", devices, !error);
  }
  if (!error) return Ok();
  const cloud::CloudError* c = AsCloudError(error);
  return Fail("cloud_error", c != nullptr ? c->status() : 0);
}

std::exception_ptr Executor::NotifyWithRetry(const base::Deadline& ctx, const Notifier& sender,
                                             const Notification& push) {
  static const std::vector<std::chrono::milliseconds> kDefault = {1s, 3s};
  const auto& pauses = hooks_.notify_backoff ? *hooks_.notify_backoff : kDefault;
  std::exception_ptr last;
  for (size_t attempt = 0;; ++attempt) {
    try {
      sender.Notify(push);
      return nullptr;
    } catch (...) {
      last = std::current_exception();
    }
    const cloud::CloudError* c = AsCloudError(last);
    if ((c != nullptr && c->status() < 500) || attempt >= pauses.size()) return last;
    if (!clock_.SleepFor(pauses[attempt], ctx.stop())) return last;
  }
}

void Executor::RunJob(const base::Deadline& ctx, const Run& run, const std::vector<rules::Action>& actions) {
  std::vector<std::jthread> tasks;
  for (const auto& action : actions) {
    tasks.emplace_back([this, &ctx, &run, &action] { Record(run, action, Do(ctx, run, action)); });
  }
}

void Executor::Tick(int64_t now_ms) {
  for (auto& job : alerts_.Due(now_ms)) {
    jobs_.Start([this, job = std::move(job)](std::stop_token stop) {
      // A job's own time, independent of whoever armed the alert.
      RunJob(base::Deadline::In(kJobTime, stop), job.run, job.actions);
    });
  }
}

bool Executor::Ack(const std::string& run_id, const std::string& by) { return alerts_.Ack(run_id, by, NowMs()); }
std::vector<std::string> Executor::AckLock(const std::string& lock_id, const std::string& by) {
  return alerts_.AckLock(lock_id, by, NowMs());
}
std::vector<std::string> Executor::AckIncident(const std::string& incident_id, const std::string& by) {
  return alerts_.AckIncident(incident_id, by, NowMs());
}
std::vector<Alert> Executor::Alerts() const { return alerts_.List(); }
bool Executor::Alerted(const std::string& run_id) const { return alerts_.Alerted(run_id); }
void Executor::WaitAlerts() { jobs_.Wait(); }
void Executor::WaitUploads() { uploads_.Wait(); }

std::string UploadErrorCode(const std::exception_ptr& error) {
  const cloud::CloudError* c = AsCloudError(error);
  if (c == nullptr) return "network";
  if (!c->code().empty()) return c->code();
  return "http_" + std::to_string(c->status());
}

std::string SafeID(std::string_view prefix, std::string_view value) {
  if (value.empty()) return "";
  const std::string whole = std::string(prefix) + std::string(value);
  static const std::regex kSafe("^[A-Za-z0-9:._-]{1,64}$");
  if (std::regex_match(whole, kSafe)) return whole;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(value.data()), value.size(), digest);
  return std::string(prefix) + base::HexEncode(std::span<const uint8_t>(digest, 12));
}

}  // namespace tavrel::actions
