// The locks API: resolvers, the lock view and the handlers.
#include "worker/locks/lock_service.h"

#include "actions/executor.h"
#include "analysis/service.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "live/state_hub.h"
#include "locks/apply.h"
#include "locks/batch.h"
#include "locks/errors.h"
#include "locks/lock_schedule.h"
#include "locks/view.h"
#include "rules/rule_json.h"
#include "rules/secrets.h"
#include "store/cameras.h"
#include "store/events.h"
#include "vision/gallery/store.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/locks/detections.h"
#include "worker/locks/lock_audience.h"
#include "worker/locks/lock_tuning.h"

namespace tavrel::worker {
namespace {

constexpr char kOwnerOnly[] = "only the owner's device may do this";

}  // namespace

LockService::LockService(LockServiceOptions options)
    : opts_(std::move(options)),
      store_(*opts_.store),
      clock_(*opts_.clock),
      zone_(base::Zone::NamedOrLocal(opts_.time_zone)),
      pictures_(opts_.data_dir, clock_, opts_.time_zone, opts_.analysis_width) {}

LockService::~LockService() = default;

void LockService::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/locks", this, &LockService::HandleAllLocks);
  b.Bind("GET", "/v1/cameras/{did}/locks", this, &LockService::HandleLocks);
  b.Bind("POST", "/v1/cameras/{did}/locks", this, &LockService::HandleLockCreate);
  b.Bind("POST", "/v1/cameras/{did}/locks/batch", this, &LockService::HandleLockBatch);
  b.Bind("PATCH", "/v1/cameras/{did}/locks/{lid}", this, &LockService::HandleLockPatch);
  b.Bind("DELETE", "/v1/cameras/{did}/locks/{lid}", this, &LockService::HandleLockDelete);
  b.Bind("POST", "/v1/cameras/{did}/locks/{lid}/arm", this, &LockService::HandleLockArm);
  b.Bind("POST", "/v1/cameras/{did}/locks/{lid}/disarm", this, &LockService::HandleLockDisarm);
  b.Bind("POST", "/v1/cameras/{did}/locks/{lid}/rereference", this, &LockService::HandleLockRereference);
  b.Bind("GET", "/v1/cameras/{did}/locks/{lid}/reference", this, &LockService::HandleLockReference);
  b.Bind("GET", "/v1/cameras/{did}/reference", this, &LockService::HandleReference);
  b.Bind("POST", "/v1/cameras/{did}/reference", this, &LockService::HandleReferenceTake);
  b.Bind("GET", "/v1/cameras/{did}/detections", this, &LockService::HandleDetections);
  b.Bind("GET", "/v1/cameras/{did}/locks/detections", this, &LockService::HandleDetections);
  b.Bind("POST", "/v1/cameras/{did}/capture", this, &LockService::HandleCapture);
  b.Bind("GET", "/v1/cameras/{did}/capture/{cid}", this, &LockService::HandleCapturePicture);
}

std::shared_ptr<LockAnalysis> ServiceAnalysis(std::shared_ptr<analysis::Service> service) {
  class Over final : public LockAnalysis {
   public:
    explicit Over(std::shared_ptr<analysis::Service> s) : s_(std::move(s)) {}
    void SetLocks(const std::string& did, std::vector<lock::Lock> locks, lock::References refs) override {
      s_->SetLocks(did, std::move(locks), std::move(refs));
    }
    void Rereference(const std::string& did, const std::string& lock_id) override { s_->Rereference(did, lock_id); }
    std::vector<lock::Status> LockStatuses(const std::string& did) override { return s_->LockStatuses(did); }
    analysis::RefDetections DetectPicture(std::stop_token stop, const std::string& did, const img::RGB& pic,
                                          int64_t at_ms) override {
      return s_->DetectPicture(std::move(stop), did, &pic, at_ms);
    }
    analysis::RefDetections ReferenceDetections(std::stop_token stop, const std::string& did,
                                                const std::string& lighting) override {
      return s_->ReferenceDetections(std::move(stop), did, lighting);
    }

   private:
    std::shared_ptr<analysis::Service> s_;
  };
  if (!service) return nullptr;
  return std::make_shared<Over>(std::move(service));
}

std::shared_ptr<LockAnalysis> LockService::Analysis() { return opts_.analysis ? opts_.analysis() : nullptr; }

live::Hub* LockService::Hub() { return opts_.hub ? opts_.hub() : nullptr; }

// Resolvers.

bool LockService::Owner(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const Caller* c = r.Value<Caller>();
  if (c != nullptr && c->role == Role::kOwner && !c->view) return true;
  httpserver::WriteError(w, 403, "forbidden", kOwnerOnly);
  return false;
}

std::optional<std::string> LockService::LockCamera(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const std::string did = r.PathValue("did");
  const auto [normal, ok] = camid::Normalize(did);
  bool known = ok && normal == did;
  if (known) {
    try {
      store::GetCamera(store_, did);
    } catch (const std::exception&) {
      known = false;
    }
  }
  if (known) return did;
  httpserver::WriteError(w, 404, "not_found", "no such camera");
  return std::nullopt;
}

std::optional<store::StoredLock> LockService::LoadLock(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  auto did = LockCamera(w, r);
  if (!did) return std::nullopt;
  const std::string lid = r.PathValue("lid");
  if (base::IsId(lid, "lock_")) {
    try {
      store::StoredLock row = store::GetLock(store_, lid);
      if (row.did == *did) return row;
    } catch (const std::exception&) {
      // any store failure counts as absent
    }
  }
  httpserver::WriteError(w, 404, "not_found", "no such lock");
  return std::nullopt;
}

void LockService::LockFail(httpserver::ResponseWriter& w, const std::exception& e, bool with_index) {
  if (const auto* le = dynamic_cast<const locks::LockError*>(&e)) {
    const int at = with_index ? le->index() : -1;
    log::Info("lock refused",
              {{"status", le->status()}, {"code", le->code()}, {"reason", le->message()}, {"index", at}});
    json::Json extra = json::Json::object();
    if (at >= 0) extra["index"] = at;
    return httpserver::WriteError(w, le->status(), le->code(), le->message(), extra);
  }
  httpserver::InternalError(w, "locks", e);
}

// The view.

locks::LockDef LockService::DecodeDef(const store::StoredLock& row) {
  try {
    return locks::Decode(row.definition, row.id, &opts_.secrets());
  } catch (const std::exception&) {
    return {};
  }
}

json::Json LockService::OpenIncidentJson(const std::string& lock_id) {
  try {
    return IncidentAlert(store::OpenLockIncident(store_, lock_id));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::map<std::string, lock::Status> LockService::LiveLockStates(const std::string& did) {
  std::map<std::string, lock::Status> out;
  auto analysis = Analysis();
  if (!analysis) return out;
  for (auto& s : analysis->LockStatuses(did)) out[s.lock_id] = std::move(s);
  return out;
}

json::OrderedJson LockService::LockJson(const store::StoredLock& row) {
  const locks::LockDef def = DecodeDef(row);
  locks::ViewParts parts;
  parts.armed_now = locks::LockArmed(row.armed, def, clock_.NowMs(), zone_);
  auto live = LiveLockStates(row.did);
  if (auto it = live.find(row.id); it != live.end()) parts.live = it->second;
  parts.exclude_group_ids = LockExcluded(def, Gallery().get());
  parts.auto_tuned = AutoTunedJson(store_, row.id, def.sensitivity);
  parts.open_incident = OpenIncidentJson(row.id);
  parts.reference = pictures_.LockReferenceJson(row.did, row.id);
  return locks::LockView(row, def, parts);
}

// Shared steps.

void LockService::LocksEdited(const std::string& did) {
  if (live::Hub* hub = Hub()) hub->LocksEdited(did);
  PushLocks(did);
}

void LockService::LockStopped(const std::string& lock_id, const std::string& why) {
  if (why == "disarmed") {
    std::vector<std::string> closed;
    bool ok = true;
    try {
      closed = store::CloseLockIncidents(store_, lock_id, "lock_disarmed", clock_.NowMs());
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) LockStoppedIncidents(closed, "lock_disarmed");
  }
  const std::string by = json::Dump(json::Json{{"role", "system"}, {"reason", "lock_" + why}});
  const auto acked = opts_.executor().AckLock(lock_id, by);
  if (!acked.empty()) {
    log::Info("lock alerts closed",
              {{"lock_id", lock_id}, {"why", why}, {"alerts", static_cast<int64_t>(acked.size())}});
  }
}

void LockService::OrphanRules(const std::vector<std::string>& rule_ids) {
  for (const auto& id : rule_ids) {
    store::StoredRule row;
    rules::Rule rule;
    try {
      row = store::GetRule(store_, id);
      rule = rules::Unmarshal(row.definition, row.id, &opts_.secrets());
    } catch (const std::exception&) {
      continue;
    }
    if (!rule.enabled) continue;
    rule.enabled = false;
    try {
      row.definition = opts_.secrets().Marshal(rule);
      store::PutRule(store_, row);
      log::Info("rule turned off: its locks were deleted", {{"rule_id", id}});
    } catch (const std::exception& e) {
      log::Warn("rule without locks not turned off", {{"rule_id", id}, {"kind", KindOf(e)}});
    }
  }
  if (!rule_ids.empty() && opts_.reload_rules) opts_.reload_rules();
}

void LockService::ResealLocks() {
  std::vector<store::StoredLock> rows;
  try {
    rows = store::AllLocks(store_);
  } catch (const std::exception&) {
    return;
  }
  for (auto& row : rows) {
    try {
      if (!locks::HasPlainSecret(row.definition)) continue;
      row.definition = locks::Marshal(locks::Decode(row.definition, row.id, &opts_.secrets()), row.id, opts_.secrets());
      store::PutLocks(store_, {row});
    } catch (const std::exception& e) {
      log::Warn("lock secrets not sealed", {{"lock_id", row.id}, {"kind", KindOf(e)}});
    }
  }
}

// Creating.

void LockService::PutNewLocks(const std::string& did, const std::vector<store::StoredLock>& rows,
                              const std::vector<std::optional<LockCapture>>& captures) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  pictures_.SaveCaptures(did, ids, captures);
  bool added = false;
  try {
    added = store::AddLocks(store_, did, rows, static_cast<int64_t>(locks::kMaxLocksPerCamera));
  } catch (const std::exception&) {
    for (const auto& id : ids) pictures_.DropOwnReference(did, id);
    throw;
  }
  if (!added) {
    // Another create took the room since the count was read.
    for (const auto& id : ids) pictures_.DropOwnReference(did, id);
    locks::CheckRoom(locks::kMaxLocksPerCamera, rows.size());
  }
}

std::optional<std::vector<store::StoredLock>> LockService::CreateLocks(httpserver::ResponseWriter& w,
                                                                       std::stop_token stop, const std::string& did,
                                                                       std::vector<locks::LockInput> inputs,
                                                                       bool batch) {
  try {
    const size_t live = static_cast<size_t>(store::CountLocks(store_, did));
    std::vector<std::optional<LockCapture>> captures(inputs.size());
    locks::NewLockSteps steps;
    steps.prepare = [&](size_t i, locks::LockInput& in, locks::LockDef& def) {
      auto capture = CaptureOf(did, in.capture_id);
      if (in.from_detection) {
        std::vector<DetectionSource> sources;
        if (capture) sources.push_back([&] { return capture->det; });
        sources.push_back([&] { return ReferenceDetections(stop, did, "day"); });
        sources.push_back([&] { return ReferenceDetections(stop, did, "night"); });
        CompleteFromDetection(in, sources);
        def.created_from = "detection";
      }
      if (capture) captures[i] = capture->pic;
      return capture != nullptr;
    };
    steps.audience = [g = Gallery()](locks::LockDef& def, const locks::LockInput& in) {
      LockAudience(def, in, g.get());
    };
    auto made = locks::NewLocks(did, live, std::move(inputs), clock_.NowMs(), steps, opts_.secrets());
    std::vector<store::StoredLock> rows;
    for (auto& m : made) rows.push_back(std::move(m.row));
    PutNewLocks(did, rows, captures);
    return rows;
  } catch (const std::exception& e) {
    LockFail(w, e, batch);
    return std::nullopt;
  }
}

void LockService::HandleLockCreate(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  locks::LockInput input;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) { input = locks::ParseInput(body); })) return;
  auto did = LockCamera(w, r);
  if (!did) return;
  auto rows = CreateLocks(w, r.stop, *did, {std::move(input)}, false);
  if (!rows) return;
  LocksEdited(*did);
  httpserver::WriteOrderedJson(w, 201, LockJson(rows->front()));
}

void LockService::HandleLockBatch(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  std::vector<locks::LockInput> inputs;
  bool given = false;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader reader(body);
        auto list = reader.Optional<json::Json>("locks");
        reader.Finish();
        if (!list || list->is_null()) return;
        if (!list->is_array()) throw json::DecodeError("locks is not a list");
        given = true;
        for (const auto& item : *list) inputs.push_back(locks::ParseInput(item));
      })) {
    return;
  }
  auto did = LockCamera(w, r);
  if (!did) return;
  if (!given || inputs.empty()) {
    return httpserver::WriteError(w, 422, "invalid_request", "locks is a list of locks");
  }
  auto rows = CreateLocks(w, r.stop, *did, std::move(inputs), true);
  if (!rows) return;
  LocksEdited(*did);
  json::OrderedJson views = json::OrderedJson::array();
  for (const auto& row : *rows) views.push_back(LockJson(row));
  httpserver::WriteOrderedJson(w, 201, {{"locks", std::move(views)}});
}

// Listing.

void LockService::HandleAllLocks(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  std::vector<store::StoredLock> rows;
  try {
    rows = store::AllLocks(store_);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "locks", e);
  }
  json::OrderedJson items = json::OrderedJson::array();
  for (const auto& row : rows) items.push_back(LockJson(row));
  httpserver::WriteOrderedJson(w, 200, {{"items", std::move(items)}, {"next", nullptr}});
}

void LockService::HandleLocks(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  auto did = LockCamera(w, r);
  if (!did) return;
  std::vector<store::StoredLock> rows;
  try {
    rows = store::Locks(store_, *did);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "locks", e);
  }
  json::OrderedJson views = json::OrderedJson::array();
  for (const auto& row : rows) views.push_back(LockJson(row));
  httpserver::WriteOrderedJson(
      w, 200, {{"reference", json::OrderedJson(pictures_.ReferenceJson(*did))}, {"locks", std::move(views)}});
}

// Changing.

void LockService::HandleLockPatch(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  locks::LockInput input;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) { input = locks::ParseInput(body); })) return;
  auto row = LoadLock(w, r);
  if (!row) return;
  locks::LockDef def = DecodeDef(*row);
  try {
    const auto capture = CaptureOf(row->did, input.capture_id);
    const std::string shape_before = json::Dump(def.shape);
    if (input.actions) locks::KeepSecrets(*input.actions, def.actions);
    locks::Apply(def, input);
    LockAudience(def, input, Gallery().get());
    const bool renew = capture || (def.own_reference && json::Dump(def.shape) != shape_before);
    if (input.armed) row->armed = *input.armed;
    row->definition = locks::Marshal(def, row->id, opts_.secrets());
    if (renew) {
      *row = RenewStored(std::move(*row), capture ? &capture->pic : nullptr);
    } else {
      store::PutLocks(store_, {*row});
    }
  } catch (const std::exception& e) {
    return LockFail(w, e, false);
  }
  LocksEdited(row->did);
  httpserver::WriteOrderedJson(w, 200, LockJson(*row));
  // Only once the row says disarmed: a lock whose write failed keeps its
  // incidents and alerts.
  if (input.armed && !*input.armed) LockStopped(row->id, "disarmed");
}

void LockService::SetArmed(httpserver::ResponseWriter& w, httpserver::Request& r, bool armed) {
  if (!Owner(w, r)) return;
  if (!httpserver::Decode(
          w, r, [](const json::Json& body) { json::ObjectReader(body).Finish(); }, true)) {
    return;
  }
  auto row = LoadLock(w, r);
  if (!row) return;
  row->armed = armed;
  try {
    store::PutLocks(store_, {*row});
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "locks", e);
  }
  // After the write, so a failed write leaves an armed lock with its
  // incidents and alerts.
  if (!armed) LockStopped(row->id, "disarmed");
  PushLocks(row->did);
  httpserver::WriteOrderedJson(w, 200, LockJson(*row));
}

void LockService::HandleLockArm(httpserver::ResponseWriter& w, httpserver::Request& r) { SetArmed(w, r, true); }
void LockService::HandleLockDisarm(httpserver::ResponseWriter& w, httpserver::Request& r) { SetArmed(w, r, false); }

void LockService::HandleLockRereference(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  std::optional<std::string> capture_id;
  if (!httpserver::Decode(
          w, r,
          [&](const json::Json& body) {
            json::ObjectReader reader(body);
            capture_id = reader.Optional<std::string>("capture_id");
            reader.Finish();
          },
          true)) {
    return;
  }
  auto row = LoadLock(w, r);
  if (!row) return;
  try {
    const auto capture = CaptureOf(row->did, capture_id);
    *row = RenewStored(std::move(*row), capture ? &capture->pic : nullptr);
  } catch (const std::exception& e) {
    return LockFail(w, e, false);
  }
  PushLocks(row->did);
  httpserver::WriteOrderedJson(w, 200, LockJson(*row));
}

void LockService::HandleLockDelete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  auto row = LoadLock(w, r);
  if (!row) return;
  store::LockDeletion gone;
  try {
    gone = store::DeleteLock(store_, row->id, clock_.NowMs());
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "locks", e);
  }
  LockStoppedIncidents(gone.closed_incidents, "lock_deleted");
  LockStopped(row->id, "deleted");
  pictures_.DropOwnReference(row->did, row->id);
  OrphanRules(gone.rules_without_locks);
  LocksEdited(row->did);
  w.WriteHeader(204);
}

void LockService::HandleLockReference(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  auto row = LoadLock(w, r);
  if (!row) return;
  std::optional<std::string> bytes;
  json::Json ref;
  try {
    bytes = base::ReadFile(pictures_.OwnRefPath(row->did, row->id));
    ref = pictures_.LockReferenceJson(row->did, row->id);
  } catch (const std::exception&) {
    bytes.reset();
  }
  if (!bytes) return httpserver::WriteError(w, 404, "not_found", "no such reference");
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("Content-Length", std::to_string(bytes->size()));
  if (ref.is_object()) w.Header().Set("X-Captured-At", std::to_string(ref["taken_ms"].get<int64_t>()));
  w.WriteHeader(200);
  w.Write(*bytes);
}

}  // namespace tavrel::worker
