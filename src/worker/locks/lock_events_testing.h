// Test kit of the lock events: notifications over a store with two
// cameras and grants, the locks service, and the lock events fed by hand
// as the analysis would (OnLock), with small helpers for locks, rules and
// event rows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/ids.h"
#include "locks/definition.h"
#include "rules/rule_json.h"
#include "rules/secrets.h"
#include "store/events.h"
#include "store/locks.h"
#include "testkit/eventually.h"
#include "worker/locks/lock_events.h"
#include "worker/locks/lock_service.h"
#include "worker/ruleset/notify_testing.h"

namespace tavrel::worker::testing {

class LockEventsKit : public NotifyFixture {
 public:
  // Built on first use, so a test can change hooks and options first.
  LockEvents& E() {
    if (!events_) {
      secrets_ = std::make_unique<rules::Secrets>(store->ProvidersKey());
      LockServiceOptions lo;
      lo.store = store.get();
      lo.clock = &clock;
      lo.data_dir = dir.path() / "data";
      lo.executor = [this]() -> actions::Executor& { return X(); };
      lo.secrets = [this]() -> const rules::Secrets& { return *secrets_; };
      lo.reload_rules = [] {};
      locks_ = std::make_unique<LockService>(std::move(lo));
      LockEventsOptions eo = options;
      eo.store = store.get();
      eo.clock = &clock;
      eo.data_dir = dir.path() / "data";
      eo.locks = locks_.get();
      eo.executor = [this]() -> actions::Executor& { return X(); };
      eo.secrets = [this]() -> const rules::Secrets& { return *secrets_; };
      if (!eo.camera_name) eo.camera_name = [](const std::string& did) { return did == "cam1" ? "Porch" : ""; };
      if (!eo.person_name) eo.person_name = [](const std::string& id) { return id == kAnn ? "Ann" : ""; };
      eo.names_shown = [this](const std::string& did) { return NamesShown(ctx, owner, kWorkerId, did); };
      events_ = std::make_unique<LockEvents>(std::move(eo));
    }
    return *events_;
  }
  ~LockEventsKit() {
    if (events_) events_->Close();
  }

  // An armed lock of cam1 with the name, own actions and cooldown given.
  std::string PutLock(const std::string& name, std::vector<rules::Action> actions = {}, int64_t cooldown = 120,
                      const std::string& did = "cam1") {
    E();
    locks::LockDef def = locks::Defaults();
    def.name = name;
    def.kind = "object";
    def.shape = json::Parse(R"({"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}})");
    def.cooldown_seconds = cooldown;
    def.actions = std::move(actions);
    const std::string id = base::NewId("lock_");
    store::PutLocks(*store, {store::StoredLock{.id = id,
                                               .did = did,
                                               .definition = locks::Marshal(def, id, *secrets_),
                                               .armed = true,
                                               .state = "in_place",
                                               .created_ms = clock.NowMs()}});
    return id;
  }
  // A stored rule; returns its id.
  std::string PutRule(const std::string& json_text) {
    E();
    rules::Rule rule = rules::Unmarshal(json_text);
    rule.id = rules::NewID();
    store::PutRule(*store, store::StoredRule{.id = rule.id, .definition = secrets_->Marshal(rule)});
    return rule.id;
  }
  // The event row the engine writes before it reports the event.
  analysis::LockUpdate Event(const std::string& lock_id, const std::string& kind, float meters = 0,
                             const std::string& person = "", const std::string& did = "cam1") {
    analysis::LockUpdate u;
    u.did = did;
    u.lock_id = lock_id;
    u.event = kind;
    u.event_id = base::NewId("evt_");
    u.person_id = person;
    u.at_ms = clock.NowMs();
    u.meters = meters;
    store::PutEvent(*store,
                    store::Event{.id = u.event_id, .kind = kind, .did = did, .start_ms = u.at_ms, .label = lock_id});
    return u;
  }
  // Reports the event as the analysis does and waits until it is handled.
  void Report(const analysis::LockUpdate& u) {
    E().OnLock(u);
    ASSERT_TRUE(testkit::Eventually([&] { return E().Runs() == 0; }));
  }

  static constexpr const char* kAnn = "per_00000000000000a1";
  LockEventsOptions options;  // the fixture fills the store, services and names
  std::unique_ptr<rules::Secrets> secrets_;
  std::unique_ptr<LockService> locks_;
  std::unique_ptr<LockEvents> events_;
};

}  // namespace tavrel::worker::testing
