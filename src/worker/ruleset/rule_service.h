// The rules side of the worker: the rules API's handlers, the hub's one
// action executor with the hooks the worker fills, and the services other
// parts call (reloading the engine's rules, sealing plain secrets, the
// cached zone regions of a camera, the run-history page).
//
// Shared viewers with the grant's "rules" permission see the rules whose
// cameras all lie in their share; they may make such rules without
// check-in triggers and without http_post, sound, speaker, state-setting or
// keep actions, and change, delete or test only the rules they made.
//
// Threads: handlers and services run on any thread; the service holds no
// lock across the store, a hook or the executor, except the zone cache's
// lock across its store read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/executor.h"
#include "base/clock.h"
#include "base/json_fwd.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "rules/rule.h"
#include "rules/secrets.h"
#include "store/events.h"
#include "store/store.h"
#include "worker/cameras/region_cache.h"
#include "worker/hub/bucket.h"
#include "zones/track_zones.h"

namespace tavrel::cloud {
class Cloud;
class Identity;
}  // namespace tavrel::cloud
namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

class RouteBindings;

class GrantView;

inline constexpr int64_t kMaxRules = 64;
inline constexpr auto kRuleZonesFor = std::chrono::seconds(3);

// A test run of the rule's actions on a sample occurrence of its trigger
// (a check-in, a lock or any other kind), recording nothing.
std::vector<rules::Result> SampleTestRun(actions::Executor& executor, int64_t now_ms, const base::Deadline& ctx,
                                         const rules::Rule& rule);

// What the rules use of the event engine. The stand-in keeps the opened
// rule list and tests a rule by running its actions once as a test run on
// a sample occurrence, for every trigger kind (detections, check-ins, locks
// and alarms alike).
class RuleEngine {
 public:
  virtual ~RuleEngine() = default;
  // Reads and opens every stored rule; throws the read error and keeps the
  // previous list.
  virtual void ReloadRules() = 0;
  // One result per action of the rule, in order.
  virtual std::vector<rules::Result> TestRule(const base::Deadline& ctx, const rules::Rule& rule) = 0;
};

struct RuleServiceOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  std::string time_zone;  // of templates; empty: the machine's
  // The cloud client of the current link; null while not linked.
  std::function<std::shared_ptr<const cloud::Cloud>()> cloud;
  // The speaker action's sound; none: "sound_unavailable".
  std::function<rules::Result(const actions::Run&, const rules::Action&, const std::string& text)> speaker;
  // Sets the hooks the worker's other parts answer (notifications).
  std::function<void(actions::Hooks&)> more_hooks;
  // Tests a "smoke_alarm" or "co_alarm" rule as alarm listening runs it;
  // none: the engine tests it.
  std::function<std::vector<rules::Result>(const rules::Rule&, std::stop_token)> alarm_test;
  // The people gallery whose groups a rule's trigger names; null (or none)
  // while recognition is not open: then no group exists.
  std::function<std::shared_ptr<gallery::Store>()> gallery;
  // Tests a rule of a check-in trigger on a made-up check-in; none: the
  // engine tests it.
  std::function<std::vector<rules::Result>(const base::Deadline&, const rules::Rule&)> checkin_test = {};
};

// The cloud client of the link stored in link_file, read at each call (the
// link may change) and made anew only when the link's address changed;
// null while the hub is not linked or the link cannot be read.
// allow_http takes a plain-http link as the link calls themselves do.
std::function<std::shared_ptr<const cloud::Cloud>()> LinkedCloud(std::filesystem::path link_file,
                                                                 std::shared_ptr<const cloud::Identity> identity,
                                                                 bool allow_http = false);

class RuleService {
 public:
  explicit RuleService(RuleServiceOptions options);
  ~RuleService();
  RuleService(const RuleService&) = delete;
  RuleService& operator=(const RuleService&) = delete;

  // The hub's one action executor, built on first use.
  actions::Executor& Actions();
  // Replaces the stand-in engine; before serving.
  void SetEngine(std::shared_ptr<RuleEngine> engine) { engine_ = std::move(engine); }

  // Handlers of the rules routes.
  // Binds its routes to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);
  void HandleRules(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleRuleCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleRule(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleRuleReplace(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleRuleDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleRuleTest(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleRuleRuns(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleActionTest(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Makes the engine read all rules again; a failure is logged.
  void ReloadRules();
  // Seals secret header values still stored in plain text.
  void ResealRules();
  // The camera's zone regions by zone id, read at most once per
  // kRuleZonesFor; empty when its tracking settings cannot be read.
  zones::Regions RuleZones(const std::string& camera_id);

  // The run-history query: false after answering 422.
  struct RunsPage {
    int64_t limit = 50;
    int64_t before = 0;  // the cursor's run id; 0 for the first page
  };
  static bool RunsQuery(httpserver::ResponseWriter& w, const httpserver::Request& r, RunsPage& page);
  // Answers the page of firings of id (a rule, lock or restricted zone).
  void WriteRuns(httpserver::ResponseWriter& w, const std::string& id, const RunsPage& page);

  // Whether a shared viewer may see or store the rule.
  static bool SharedRuleOK(const GrantView& view, const rules::Rule& rule);

  // For tests: how the zone cache reads a camera's tracking settings.
  void SetTrackingReader(RegionCache::ReadTracking read) { rule_zones_.SetReader(std::move(read)); }

  // The rule secrets, made on first use; alarm listening opens the stored
  // rules with them too.
  const rules::Secrets& Secrets();

 private:
  struct Loaded {
    store::StoredRule row;
    std::optional<rules::Rule> rule;  // none when it cannot be opened
  };
  json::Json Served(const store::StoredRule& row, const rules::Rule& rule) const;
  std::optional<rules::Rule> Open(const store::StoredRule& row);
  // Answers 404 or 500 and gives none when the rule is not the caller's to see.
  std::optional<Loaded> LoadRule(httpserver::ResponseWriter& w, const httpserver::Request& r);
  // A viewer's rule must be its own to change; answers 403 when not.
  bool OwnRule(httpserver::ResponseWriter& w, const httpserver::Request& r, const Loaded& loaded);
  bool RefusedShared(httpserver::ResponseWriter& w, const httpserver::Request& r, const rules::Rule& rule);
  bool LimitTests(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void StoreLocks(const std::string& id, const rules::Rule& rule);
  std::shared_ptr<gallery::Store> Gallery() const { return opts_.gallery ? opts_.gallery() : nullptr; }
  std::vector<rules::Result> TestRule(const base::Deadline& ctx, const rules::Rule& rule);
  actions::Hooks MakeHooks();

  RuleServiceOptions opts_;
  base::Clock& clock_;
  std::shared_ptr<RuleEngine> engine_;

  std::once_flag secrets_once_;
  std::unique_ptr<rules::Secrets> secrets_;
  std::once_flag actions_once_;
  std::unique_ptr<actions::Executor> actions_;

  // Test runs per caller ("" the owner, else the viewer's account).
  std::mutex tests_mu_;
  std::map<std::string, std::unique_ptr<Bucket>> tests_;  // guarded by tests_mu_

  RegionCache rule_zones_;
};

}  // namespace tavrel::worker
