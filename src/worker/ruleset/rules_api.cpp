// The rules routes: list, read, create, replace, delete, test a rule or a
// single action, and page through a rule's run history.
#include <boost/url.hpp>

#include <charconv>

#include "actions/runs_cursor.h"
#include "base/json.h"
#include "base/log.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "rules/errors.h"
#include "rules/rule_json.h"
#include "rules/validate.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/notifications.h"
#include "vision/gallery/store.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/people/audiences.h"
#include "worker/ruleset/rule_service.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;

// Test runs per caller: 5, one more every 5 s.
constexpr int kTestBurst = 5;
constexpr auto kTestEvery = std::chrono::seconds(5);
// Callers with a test bucket; beyond this the table starts over.
constexpr size_t kMaxTestCallers = 256;

const GrantView* ViewOf(const Request& r) {
  const Caller* c = ViewerOf(r);
  return c != nullptr ? c->view.get() : nullptr;
}

// Who made a rule: a viewer's account id, empty for the owner.
std::string CreatorOf(const Request& r) {
  const GrantView* v = ViewOf(r);
  return v != nullptr ? v->Current().account_id : "";
}

json::Json ResultJson(const rules::Result& r) {
  json::Json j = json::Json::object();
  j["ok"] = r.ok;
  if (r.status != 0) j["status"] = r.status;
  j["duration_ms"] = r.duration_ms;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.fallback.empty()) j["fallback"] = r.fallback;
  return j;
}

// Answers a validation error of a rule.
void RuleError(ResponseWriter& w, const std::exception& e) {
  if (IsSentinel(e, rules::kErrTriggerNotSupported)) {
    WriteError(w, 422, "unsupported_trigger", "this trigger (or zones) needs a detector the worker does not have yet");
    return;
  }
  const auto* err = dynamic_cast<const Error*>(&e);
  WriteError(w, 422, "invalid_request", err != nullptr ? rules::ValidationMessage(*err) : e.what());
}

// Builds the rule, answering a validation error.
std::optional<rules::Rule> Build(ResponseWriter& w, std::string id, const rules::Input& input) {
  try {
    return rules::FromInput(std::move(id), input);
  } catch (const std::exception& e) {
    RuleError(w, e);
    return std::nullopt;
  }
}

bool MaskRefused(ResponseWriter& w, const rules::Rule& rule) {
  if (!rules::HasMaskedSecret(rule)) return false;
  WriteError(w, 422, "invalid_request", "a header value is a mask; send the secret itself");
  return true;
}

bool DecodeInput(ResponseWriter& w, const Request& r, rules::Input& input) {
  return httpserver::Decode(w, r, [&](const json::Json& j) { input = rules::ParseInput(json::Dump(j)); });
}

// An action a viewer's rule may not hold: it reaches beyond the share's
// cameras (posts, sounds, speakers, switches) or pins every event (keep).
bool ViewerForbidden(const rules::Action& a) {
  return a.kind == "http_post" || a.kind == "sound" || a.kind == "speaker" || a.kind == "keep" ||
         (a.kind == "state" && !a.state.empty());
}

}  // namespace

bool RuleService::SharedRuleOK(const GrantView& view, const rules::Rule& rule) {
  if (rule.cameras.empty() || rule.trigger.kind.starts_with("checkin")) return false;
  const std::vector<std::string> share = view.Cameras();
  for (const auto& c : rule.cameras) {
    if (std::find(share.begin(), share.end(), c) == share.end()) return false;
  }
  for (const auto& a : rule.actions) {
    if (ViewerForbidden(a)) return false;
    for (const auto& nested : a.actions) {
      if (ViewerForbidden(nested)) return false;
    }
  }
  return true;
}

json::Json RuleService::Served(const store::StoredRule& row, const rules::Rule& rule) const {
  rules::Rule served = rule;
  served.id = row.id;
  served.last_fired = row.last_fired_ms / 1000;
  served.created_at = row.created_ms / 1000;
  return json::Parse(rules::Marshal(rules::Masked(served)));
}

std::optional<rules::Rule> RuleService::Open(const store::StoredRule& row) {
  try {
    return rules::Unmarshal(row.definition, row.id, &Secrets());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<RuleService::Loaded> RuleService::LoadRule(ResponseWriter& w, const Request& r) {
  const std::string id = r.PathValue("id");
  if (!rules::ValidRuleID(id)) {
    WriteError(w, 404, "not_found", "no such rule");
    return std::nullopt;
  }
  Loaded loaded;
  try {
    loaded.row = store::GetRule(*opts_.store, id);
  } catch (const std::exception& e) {
    if (IsSentinel(e, store::kErrNotFound)) {
      WriteError(w, 404, "not_found", "no such rule");
    } else {
      httpserver::InternalError(w, "rules", e);
    }
    return std::nullopt;
  }
  loaded.rule = Open(loaded.row);
  // A viewer cannot tell a rule outside its share from a missing one.
  if (const GrantView* view = ViewOf(r); view != nullptr && (!loaded.rule || !SharedRuleOK(*view, *loaded.rule))) {
    WriteError(w, 404, "not_found", "no such rule");
    return std::nullopt;
  }
  return loaded;
}

bool RuleService::OwnRule(ResponseWriter& w, const Request& r, const Loaded& loaded) {
  if (ViewOf(r) == nullptr || loaded.row.created_by == CreatorOf(r)) return true;
  WriteError(w, 403, "forbidden", "a shared viewer changes or tests only the rules it made");
  return false;
}

bool RuleService::RefusedShared(ResponseWriter& w, const Request& r, const rules::Rule& rule) {
  const GrantView* view = ViewOf(r);
  if (view == nullptr || SharedRuleOK(*view, rule)) return false;
  WriteError(w, 403, "forbidden",
             "a shared viewer's rule names cameras of the share only, and has no check-in trigger or http_post action");
  return true;
}

bool RuleService::LimitTests(ResponseWriter& w, const Request& r) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(tests_mu_);
    const std::string caller = CreatorOf(r);
    auto it = tests_.find(caller);
    if (it == tests_.end()) {
      if (tests_.size() >= kMaxTestCallers) tests_.clear();
      it = tests_.emplace(caller, std::make_unique<Bucket>(kTestBurst, kTestEvery)).first;
    }
    wait = it->second->Take(clock_.NowMs());
  }
  if (wait.count() == 0) return true;
  const int64_t seconds = std::max<int64_t>(1, (wait.count() + 999) / 1000);
  WriteError(w, 429, "rate_limited", "too many tests; try again later", {{"retry_after", seconds}});
  return false;
}

void RuleService::StoreLocks(const std::string& id, const rules::Rule& rule) {
  try {
    store::SetRuleLocks(*opts_.store, id, rule.trigger.lock_ids);
  } catch (const std::exception& e) {
    log::Warn("rule locks not stored", {{"rule_id", id}, {"kind", KindOf(e)}});
  }
}

std::vector<rules::Result> RuleService::TestRule(const base::Deadline& ctx, const rules::Rule& rule) {
  const std::string& kind = rule.trigger.kind;
  if (opts_.alarm_test && (kind == "smoke_alarm" || kind == "co_alarm")) return opts_.alarm_test(rule, ctx.stop());
  if (opts_.checkin_test && kind.starts_with("checkin")) return opts_.checkin_test(ctx, rule);
  return engine_->TestRule(ctx, rule);
}

void RuleService::HandleRules(ResponseWriter& w, Request& r) {
  std::vector<store::StoredRule> rows;
  try {
    rows = store::Rules(*opts_.store);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "rules", e);
    return;
  }
  const GrantView* view = ViewOf(r);
  json::Json items = json::Json::array();
  for (const auto& row : rows) {
    const auto rule = Open(row);
    if (!rule || (view != nullptr && !SharedRuleOK(*view, *rule))) continue;
    items.push_back(Served(row, *rule));
  }
  httpserver::WriteJson(w, 200, {{"items", items}, {"next", nullptr}});
}

void RuleService::HandleRule(ResponseWriter& w, Request& r) {
  auto loaded = LoadRule(w, r);
  if (!loaded) return;
  if (!loaded->rule) {
    httpserver::InternalError(w, "rules", Error("rules: stored rule unreadable"));
    return;
  }
  httpserver::WriteJson(w, 200, Served(loaded->row, *loaded->rule));
}

void RuleService::HandleRuleCreate(ResponseWriter& w, Request& r) {
  rules::Input input;
  if (!DecodeInput(w, r, input)) return;
  const std::string id = rules::NewID();
  auto rule = Build(w, id, input);
  if (!rule || RefusedShared(w, r, *rule) || RuleGroupsRefused(w, Gallery().get(), *rule) || MaskRefused(w, *rule)) {
    return;
  }
  store::StoredRule row{id, "", 0, clock_.NowMs(), CreatorOf(r)};
  try {
    row.definition = Secrets().Marshal(*rule);
    if (!store::AddRule(*opts_.store, row, kMaxRules)) {
      WriteError(w, 409, "too_many_rules", "at most 64 rules");
      return;
    }
    row = store::GetRule(*opts_.store, id);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "rules", e);
    return;
  }
  StoreLocks(id, *rule);
  ReloadRules();
  log::Info("rule created", {{"rule_id", id}, {"trigger", rule->trigger.kind}});
  httpserver::WriteJson(w, 201, Served(row, *rule));
}

void RuleService::HandleRuleReplace(ResponseWriter& w, Request& r) {
  rules::Input input;
  if (!DecodeInput(w, r, input)) return;
  auto loaded = LoadRule(w, r);
  if (!loaded || !OwnRule(w, r, *loaded)) return;
  auto rule = Build(w, loaded->row.id, input);
  if (!rule || RefusedShared(w, r, *rule) || RuleGroupsRefused(w, Gallery().get(), *rule)) return;
  if (loaded->rule) rules::KeepSecrets(*rule, *loaded->rule);
  if (MaskRefused(w, *rule)) return;
  store::StoredRule row = loaded->row;
  try {
    row.definition = Secrets().Marshal(*rule);
    store::PutRule(*opts_.store, row);
    row = store::GetRule(*opts_.store, row.id);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "rules", e);
    return;
  }
  StoreLocks(row.id, *rule);
  ReloadRules();
  httpserver::WriteJson(w, 200, Served(row, *rule));
}

void RuleService::HandleRuleDelete(ResponseWriter& w, Request& r) {
  auto loaded = LoadRule(w, r);
  if (!loaded || !OwnRule(w, r, *loaded)) return;
  try {
    store::DeleteRule(*opts_.store, loaded->row.id);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "rules", e);
    return;
  }
  ReloadRules();
  w.WriteHeader(204);
}

void RuleService::HandleRuleTest(ResponseWriter& w, Request& r) {
  if (!httpserver::Decode(
          w, r,
          [&](const json::Json& j) {
            if (!j.is_object() || !j.empty()) throw json::DecodeError("the body is an object without keys");
          },
          true)) {
    return;
  }
  auto loaded = LoadRule(w, r);
  if (!loaded || !OwnRule(w, r, *loaded)) return;
  if (!loaded->rule) {
    httpserver::InternalError(w, "rules", Error("rules: stored rule unreadable"));
    return;
  }
  if (!LimitTests(w, r)) return;
  json::Json results = json::Json::array();
  for (const auto& result : TestRule(base::Deadline(r.stop), *loaded->rule)) results.push_back(ResultJson(result));
  httpserver::WriteJson(w, 200, {{"results", results}});
}

void RuleService::HandleActionTest(ResponseWriter& w, Request& r) {
  rules::Input input;
  std::optional<std::string> camera;
  bool has_action = false;
  if (!httpserver::Decode(w, r, [&](const json::Json& j) {
        json::ObjectReader body(j);
        auto action = body.Raw("action");
        const std::string trigger = body.Optional<std::string>("trigger").value_or("person_any");
        camera = body.Optional<std::string>("camera");
        body.Finish();
        has_action = action.has_value();
        if (!has_action) return;
        // The one action as a rule of its own, read as strictly as a rule.
        json::Json rule = {{"trigger", {{"kind", trigger}}}, {"actions", json::Json::array({*action})}};
        if (trigger == "checkin.missing") {
          rule["trigger"]["group_ids"] = {"grp_family"};
          rule["trigger"]["before"] = "00:00";
        }
        if (camera) rule["cameras"] = {*camera};
        input = rules::ParseInput(json::Dump(rule));
      })) {
    return;
  }
  if (!has_action) {
    WriteError(w, 422, "invalid_request", "action is required");
    return;
  }
  if (camera) {
    const auto [normal, valid] = camid::Normalize(*camera);
    bool known = false;
    try {
      known = valid && normal == *camera && (store::GetCamera(*opts_.store, *camera), true);
    } catch (const std::exception&) {
    }
    if (!known) {
      WriteError(w, 422, "invalid_request", "camera is not a camera of this mini PC");
      return;
    }
  }
  auto rule = Build(w, "rule_test", input);
  if (!rule || MaskRefused(w, *rule)) return;
  if (!LimitTests(w, r)) return;
  const auto results = TestRule(base::Deadline(r.stop), *rule);
  httpserver::WriteJson(w, 200, results.empty() ? json::Json::object() : ResultJson(results.front()));
}

bool RuleService::RunsQuery(ResponseWriter& w, const Request& r, RunsPage& page) {
  std::optional<std::string> limit, cursor;
  auto params = boost::urls::parse_query(r.query);
  bool ok = params.has_value();
  if (ok) {
    for (const auto& p : *params) {
      auto& slot = p.key == "limit" ? limit : cursor;
      if ((p.key != "limit" && p.key != "cursor") || slot) {
        ok = false;
        break;
      }
      slot = p.value;
    }
  }
  if (!ok) {
    WriteError(w, 422, "invalid_request", "unknown or repeated query parameter");
    return false;
  }
  page = RunsPage{};
  if (limit && !limit->empty()) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(limit->data(), limit->data() + limit->size(), n);
    if (ec != std::errc() || end != limit->data() + limit->size() || n < 1 || n > 200) {
      WriteError(w, 422, "invalid_request", "limit must be 1 to 200");
      return false;
    }
    page.limit = n;
  }
  if (cursor && !cursor->empty()) {
    const auto id = actions::ParseRunsCursor(*cursor);
    if (!id) {
      WriteError(w, 422, "invalid_request", "cursor is not a cursor of this listing");
      return false;
    }
    page.before = *id;
  }
  return true;
}

void RuleService::WriteRuns(ResponseWriter& w, const std::string& id, const RunsPage& page) {
  std::vector<store::RuleFiring> firings;
  try {
    firings = store::RuleFirings(*opts_.store, id, page.before, page.limit + 1);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "rules", e);
    return;
  }
  json::Json next = nullptr;
  if (static_cast<int64_t>(firings.size()) > page.limit) {
    firings.resize(static_cast<size_t>(page.limit));
    next = actions::RunsCursor(firings.back().last_id);
  }
  json::Json items = json::Json::array();
  for (const auto& f : firings) {
    int64_t at_ms = 0;
    bool all_ok = true;
    json::Json results = json::Json::array();
    for (const auto& run : f.runs) {
      at_ms = std::max(at_ms, run.at_ms);
      all_ok = all_ok && run.ok;
      json::Json j = {{"kind", run.kind},
                      {"name", run.name.empty() ? json::Json(nullptr) : json::Json(run.name)},
                      {"ok", run.ok},
                      {"error", run.error.empty() ? json::Json(nullptr) : json::Json(run.error)},
                      {"duration_ms", run.duration_ms},
                      {"at", run.at_ms / 1000},
                      {"at_ms", run.at_ms},
                      {"status", run.status == 0 ? json::Json(nullptr) : json::Json(run.status)}};
      if (!run.fallback.empty()) j["fallback"] = run.fallback;
      results.push_back(std::move(j));
    }
    const std::string source = f.event_id.starts_with("chk_")   ? "checkin"
                               : f.event_id.starts_with("inc_") ? "incident"
                                                                : "event";
    items.push_back({{"event_id", f.event_id},
                     {"source", source},
                     {"at", at_ms / 1000},
                     {"at_ms", at_ms},
                     {"ok", all_ok},
                     {"results", results}});
  }
  httpserver::WriteJson(w, 200, {{"items", items}, {"next", next}});
}

void RuleService::HandleRuleRuns(ResponseWriter& w, Request& r) {
  RunsPage page;
  if (!RunsQuery(w, r, page)) return;
  auto loaded = LoadRule(w, r);
  if (!loaded) return;
  WriteRuns(w, loaded->row.id, page);
}

}  // namespace tavrel::worker
