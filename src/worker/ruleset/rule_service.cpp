#include "worker/ruleset/rule_service.h"

#include "actions/cloud_notifier.h"
#include "base/log.h"
#include "cloud/cloud.h"
#include "cloud/cloud_link.h"
#include "httpserver/reply.h"
#include "rules/rule_json.h"
#include "store/events.h"
#include "store/locks.h"
#include "worker/hub/routes.h"
#include "worker/ruleset/push_gate.h"

namespace tavrel::worker {

std::vector<rules::Result> SampleTestRun(actions::Executor& executor, int64_t now_ms, const base::Deadline& ctx,
                                         const rules::Rule& rule) {
  const std::string& kind = rule.trigger.kind;
  actions::Run run;
  run.source = kind.starts_with("checkin") ? "checkin" : rules::IsLockTrigger(kind) ? "lock" : "rule";
  run.rule_id = rule.id;
  run.rule_name = rule.name;
  run.trigger = kind;
  run.run_id = "evt_test";
  run.test = true;
  run.occ.kind = kind;
  run.occ.event_id = run.run_id;
  run.occ.time_ms = now_ms;
  run.occ.rule_id = rule.id;
  if (!rule.cameras.empty()) run.occ.did = run.occ.camera = rule.cameras.front();
  if (!rule.trigger.lock_ids.empty()) run.occ.lock_id = rule.trigger.lock_ids.front();
  run.occ.person = "Test";
  return executor.RunAll(ctx, run, rule.actions);
}

namespace {

constexpr int kActionSlots = 8;

// The engine's stand-in while no event engine is set: the opened rule
// list, and tests as a sample run.
class StandInEngine final : public RuleEngine {
 public:
  StandInEngine(store::Store& store, base::Clock& clock, std::function<const rules::Secrets&()> secrets,
                std::function<actions::Executor&()> executor)
      : store_(store), clock_(clock), secrets_(std::move(secrets)), executor_(std::move(executor)) {}

  void ReloadRules() override {
    std::vector<rules::Rule> list;
    for (const auto& row : store::Rules(store_)) {
      try {
        list.push_back(rules::Unmarshal(row.definition, row.id, &secrets_()));
      } catch (const std::exception& e) {
        log::Error("stored rule unreadable", {{"rule_id", row.id}, {"kind", KindOf(e)}});
      }
    }
    std::lock_guard lock(mu_);
    rules_ = std::move(list);
  }

  std::vector<rules::Result> TestRule(const base::Deadline& ctx, const rules::Rule& rule) override {
    return SampleTestRun(executor_(), clock_.NowMs(), ctx, rule);
  }

 private:
  store::Store& store_;
  base::Clock& clock_;
  std::function<const rules::Secrets&()> secrets_;
  std::function<actions::Executor&()> executor_;
  std::mutex mu_;
  std::vector<rules::Rule> rules_;  // guarded by mu_
};

}  // namespace

std::function<std::shared_ptr<const cloud::Cloud>()> LinkedCloud(std::filesystem::path link_file,
                                                                 std::shared_ptr<const cloud::Identity> identity,
                                                                 bool allow_http) {
  // One client per link, shared by every push and upload until the link changes.
  struct Cached {
    std::mutex mu;
    std::string url;                             // guarded by mu
    std::shared_ptr<const cloud::Cloud> client;  // guarded by mu
  };
  auto cache = std::make_shared<Cached>();
  return [link_file = std::move(link_file), identity = std::move(identity), cache,
          allow_http]() -> std::shared_ptr<const cloud::Cloud> {
    try {
      auto link = cloud::LoadCloudLink(link_file);
      if (!link) return nullptr;
      std::lock_guard lock(cache->mu);
      if (!cache->client || cache->url != link->url) {
        cache->client = nullptr;
        cache->client = std::make_shared<const cloud::Cloud>(link->url, identity, cloud::CloudOptions{allow_http, ""});
        cache->url = link->url;
      }
      return cache->client;
    } catch (const std::exception&) {
      return nullptr;  // an unusable address: not linked for pushes
    }
  };
}

RuleService::RuleService(RuleServiceOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : base::SystemClock()),
      rule_zones_(clock_, kRuleZonesFor,
                  [s = opts_.store](const std::string& did) { return store::GetTracking(*s, did); }) {
  engine_ = std::make_shared<StandInEngine>(
      *opts_.store, clock_, [this]() -> const rules::Secrets& { return Secrets(); },
      [this]() -> actions::Executor& { return Actions(); });
}

RuleService::~RuleService() = default;

const rules::Secrets& RuleService::Secrets() {
  std::call_once(secrets_once_, [this] { secrets_ = std::make_unique<rules::Secrets>(opts_.store->ProvidersKey()); });
  return *secrets_;
}

actions::Executor& RuleService::Actions() {
  std::call_once(actions_once_, [this] { actions_ = std::make_unique<actions::Executor>(MakeHooks()); });
  return *actions_;
}

actions::Hooks RuleService::MakeHooks() {
  actions::Hooks h;
  store::Store* store = opts_.store;
  base::Clock* clock = &clock_;
  h.clock = clock;
  const std::string tz = opts_.time_zone;
  h.location = [tz]() -> std::optional<base::Zone> {
    if (tz.empty()) return std::nullopt;
    try {
      return base::Zone::Named(tz);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto cloud = opts_.cloud;
  h.notifier = [cloud]() -> std::shared_ptr<const actions::Notifier> {
    auto client = cloud ? cloud() : nullptr;
    if (!client) return nullptr;
    return std::make_shared<const actions::CloudNotifier>(std::move(client));
  };
  h.upload = [cloud](const base::Deadline&, const std::string& key_id, const base::Bytes& sealed) {
    auto client = cloud ? cloud() : nullptr;
    if (!client) throw Error("not_linked");
    actions::UploadPicture(*client, key_id, sealed);
  };
  h.speaker = opts_.speaker;
  h.record = [store, clock](const actions::Run& run, const rules::Action& action, const rules::Result& r) {
    store::ActionRun row{run.run_id, run.rule_id, action.kind,   action.name,    r.ok,
                         r.status,   r.error,     r.duration_ms, clock->NowMs(), r.fallback};
    try {
      store::AddActionRun(*store, row);
    } catch (const std::exception& e) {
      if (IsSentinel(e, store::kErrNotFound)) return;
      log::Warn("action result not stored", {{"rule_id", run.rule_id}, {"kind", action.kind}});
    }
  };
  h.gate = [store, clock](const actions::Run& run, const actions::Notification& push) {
    return PushGate(*store, clock->NowMs(), run, push);
  };
  h.sent = [store, clock](const actions::Run& run, const actions::Notification& push, std::string_view kind,
                          const std::vector<std::string>& devices,
                          bool delivered) { PushSent(*store, clock->NowMs(), run, push, kind, devices, delivered); };
  h.slots = kActionSlots;
  if (opts_.more_hooks) opts_.more_hooks(h);
  return h;
}

void RuleService::ReloadRules() {
  try {
    engine_->ReloadRules();
  } catch (const std::exception& e) {
    log::Error("rules not reloaded", {{"kind", KindOf(e)}});
  }
}

void RuleService::ResealRules() {
  std::vector<store::StoredRule> rows;
  try {
    rows = store::Rules(*opts_.store);
  } catch (const std::exception&) {
    return;
  }
  for (auto& row : rows) {
    try {
      // The definition as stored: sealed values stay sealed, plain ones show.
      rules::Rule stored = rules::Unmarshal(row.definition);
      stored.id = row.id;
      if (!rules::HasPlainSecret(stored)) continue;
      row.definition = Secrets().Marshal(stored);
      store::PutRule(*opts_.store, row);
    } catch (const std::exception& e) {
      log::Warn("rule secrets not sealed", {{"rule_id", row.id}, {"kind", KindOf(e)}});
    }
  }
}

zones::Regions RuleService::RuleZones(const std::string& camera_id) { return rule_zones_.Of(camera_id); }

void RuleService::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/rules", this, &RuleService::HandleRules);
  b.Bind("POST", "/v1/rules", this, &RuleService::HandleRuleCreate);
  b.Bind("GET", "/v1/rules/{id}", this, &RuleService::HandleRule);
  b.Bind("PUT", "/v1/rules/{id}", this, &RuleService::HandleRuleReplace);
  b.Bind("DELETE", "/v1/rules/{id}", this, &RuleService::HandleRuleDelete);
  b.Bind("POST", "/v1/rules/{id}/test", this, &RuleService::HandleRuleTest);
  b.Bind("GET", "/v1/rules/{id}/runs", this, &RuleService::HandleRuleRuns);
  b.Bind("POST", "/v1/actions/test", this, &RuleService::HandleActionTest);
}

}  // namespace tavrel::worker
