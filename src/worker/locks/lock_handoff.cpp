// Arming, the hand-off of each camera's locks to the analysis, the lock
// loop and the lock states published to viewers.
#include "analysis/service.h"
#include "live/state_hub.h"
#include "locks/lock_schedule.h"
#include "locks/references.h"
#include "locks/view.h"
#include "rules/secrets.h"
#include "worker/hub/periodic.h"
#include "worker/locks/lock_service.h"
#include "worker/locks/lock_tuning.h"

namespace tavrel::worker {
namespace {

struct HandOff {
  std::vector<lock::Lock> records;
  lock::References refs;
};

json::Json PersonJson(const lock::PersonNear& p) {
  json::Json path = json::Json::array();
  for (const auto& [x, y] : p.path) path.push_back({x, y});
  json::Json j = {{"track_id", p.track_id},
                  {"state", p.state},
                  {"distance_m", p.distance},
                  {"speed_mps", p.speed},
                  {"path", std::move(path)}};
  if (p.state == "approaching") j["eta_s"] = p.eta;
  return j;
}

}  // namespace

void LockService::Start(Periodic& periodic) {
  // No pass at start: the analysis asks for each camera's set as it adds it.
  periodic.Every(kLockLoopEvery, kLockLoopEvery, [this](std::stop_token) { LockSchedules(); });
}

std::mutex& LockService::HandOffLock(const std::string& did) {
  return hand_off_[std::hash<std::string>{}(did) % kHandOffStripes];
}

std::map<std::string, int64_t, std::less<>> LockService::ArmedLocks() {
  std::map<std::string, int64_t, std::less<>> out;
  std::vector<store::StoredLock> rows;
  try {
    rows = store::AllLocks(store_);
  } catch (const std::exception&) {
    return out;
  }
  const int64_t now = clock_.NowMs();
  for (const auto& row : rows) {
    locks::LockDef def;
    try {
      def = locks::Decode(row.definition, row.id, nullptr);
    } catch (const std::exception&) {
      continue;
    }
    if (locks::LockArmed(row.armed, def, now, zone_)) ++out[row.did];
  }
  return out;
}

namespace {

// The per-lock pictures of every stored lock of the camera: its own
// picture when it reads, an empty one when its definition says it has one.
std::map<std::string, lock::OwnReference, std::less<>> OwnReferences(LockPictures& pictures, const std::string& did,
                                                                     const std::vector<store::StoredLock>& rows) {
  std::map<std::string, lock::OwnReference, std::less<>> own;
  for (const auto& row : rows) {
    if (auto pic = pictures.OwnReference(did, row.id); pic && pic->pic) {
      own[row.id] = lock::OwnReference{pic->pic->Clone(), pic->at_ms};
      continue;
    }
    try {
      if (locks::Decode(row.definition, row.id, nullptr).own_reference) own[row.id] = lock::OwnReference{};
    } catch (const std::exception&) {
    }
  }
  return own;
}

}  // namespace

std::pair<std::vector<lock::Lock>, std::shared_ptr<const lock::References>> LockService::AnalysisLocks(
    const std::string& did) {
  std::vector<store::StoredLock> rows;
  try {
    rows = store::Locks(store_, did);
  } catch (const std::exception&) {
    return {{}, std::make_shared<const lock::References>()};
  }
  std::vector<lock::Lock> records = locks::LockRecords(rows, clock_.NowMs(), zone_, TunedBy(store_));
  std::vector<std::string> kept;
  for (const auto& r : records) kept.push_back(r.id);
  std::string sig = locks::LockSignature(records);
  bool no_seed = false;
  {
    std::lock_guard lk(mu_);
    marks_.Record(did, std::move(sig));
    no_seed = marks_.TakeNoSeed(did);
  }
  auto refs = std::make_shared<const lock::References>(locks::HandOffReferences(
      no_seed, [&] { return pictures_.CameraReferences(did); }, OwnReferences(pictures_, did, rows), kept));
  return {std::move(records), std::move(refs)};
}

void LockService::PushLocks(const std::string& did) {
  if (auto analysis = Analysis()) {
    // Building and handing over under the camera's hand-off lock: a later
    // push reads the store later and reaches the analysis later.
    std::lock_guard lk(HandOffLock(did));
    auto [records, refs] = AnalysisLocks(did);
    lock::References copy;
    copy.day = refs->day.Clone();
    copy.night = refs->night.Clone();
    copy.day_at_ms = refs->day_at_ms;
    copy.night_at_ms = refs->night_at_ms;
    for (const auto& [id, own] : refs->own) copy.own[id] = lock::OwnReference{own.pic.Clone(), own.at_ms};
    analysis->SetLocks(did, std::move(records), std::move(copy));
  }
  PublishLocks(did);
}

void LockService::LockSchedules() {
  std::vector<store::StoredLock> rows;
  try {
    rows = store::AllLocks(store_);
  } catch (const std::exception&) {
    return;
  }
  const auto by_camera = locks::RecordsByCamera(rows, clock_.NowMs(), zone_, TunedBy(store_));
  std::vector<std::pair<std::string, std::string>> sigs;
  for (const auto& [did, records] : by_camera) sigs.emplace_back(did, locks::LockSignature(records));
  std::vector<std::string> changed;
  {
    std::lock_guard lk(mu_);
    for (const auto& [did, sig] : sigs) {
      if (marks_.Recorded(did) != sig) changed.push_back(did);
    }
  }
  for (const auto& did : changed) PushLocks(did);
}

void LockService::PublishLocks(const std::string& did) {
  live::Hub* hub = Hub();
  if (hub == nullptr) return;
  json::Json states;
  try {
    states = LockStates(did);
  } catch (const std::exception&) {
    return;
  }
  hub->PublishLocks(did, states);
}

json::Json LockService::LockStates(const std::string& did) {
  const std::vector<store::StoredLock> rows = store::Locks(store_, did);
  std::shared_ptr<const std::vector<lock::PersonNear>> people;
  {
    std::lock_guard lk(mu_);
    if (auto it = people_.find(did); it != people_.end()) people = it->second;
  }
  const auto live = LiveLockStates(did);
  const int64_t now = clock_.NowMs();
  json::Json out = json::Json::array();
  std::map<std::string, std::pair<std::string, std::shared_ptr<const locks::LockDef>>> defs;
  for (const auto& row : rows) {
    const auto def = StateDef(did, row, defs);
    std::optional<lock::Status> status;
    if (auto it = live.find(row.id); it != live.end()) status = it->second;
    const locks::ShownState shown = locks::StateShown(row, locks::LockArmed(row.armed, *def, now, zone_), status);
    json::Json j = {{"id", row.id}, {"armed", row.armed}, {"state", shown.state}, {"state_since", shown.since_s}};
    if (people) {
      json::Json near = json::Json::array();
      for (const auto& p : *people) {
        if (p.lock_id == row.id) near.push_back(PersonJson(p));
      }
      if (!near.empty()) j["people"] = std::move(near);
    }
    out.push_back(std::move(j));
  }
  std::lock_guard lk(defs_mu_);
  defs_[did] = std::move(defs);
  return out;
}

std::shared_ptr<const locks::LockDef> LockService::StateDef(
    const std::string& did, const store::StoredLock& row,
    std::map<std::string, std::pair<std::string, std::shared_ptr<const locks::LockDef>>>& next) {
  {
    std::lock_guard lk(defs_mu_);
    if (auto cam = defs_.find(did); cam != defs_.end()) {
      if (auto it = cam->second.find(row.id); it != cam->second.end() && it->second.first == row.definition) {
        next[row.id] = it->second;
        return it->second.second;
      }
    }
  }
  auto def = std::make_shared<locks::LockDef>();
  try {
    *def = locks::Decode(row.definition, row.id, nullptr);
  } catch (const std::exception&) {
    // shown with the zero values
  }
  next[row.id] = {row.definition, def};
  return def;
}

store::StoredLock LockService::RenewStored(store::StoredLock lock, const LockCapture* capture) {
  locks::LockDef def = locks::Decode(lock.definition, lock.id, &opts_.secrets());
  if (capture != nullptr) {
    pictures_.WriteOwnReference(lock.did, lock.id, *capture);
  } else {
    pictures_.DropOwnReference(lock.did, lock.id);
  }
  def.own_reference = true;
  lock.definition = locks::Marshal(def, lock.id, opts_.secrets());
  lock.state = "unknown";
  lock.state_since = clock_.NowMs();
  store::PutLocks(store_, {lock});
  if (auto analysis = Analysis()) analysis->Rereference(lock.did, lock.id);
  if (capture == nullptr) {
    std::lock_guard lk(mu_);
    marks_.MarkNoSeed(lock.did);
  }
  return lock;
}

void LockService::RenewLockReference(const store::StoredLock& lock, const LockCapture* capture) {
  RenewStored(lock, capture);
}

}  // namespace tavrel::worker
