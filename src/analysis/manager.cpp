#include "analysis/manager.h"

#include <set>
#include <thread>

#include "base/log.h"

namespace tavrel::analysis {

Millis Manager::DefaultBackoff(int failures) {
  // A camera that keeps failing is tried a few times quickly (a reboot),
  // then every half minute, then every two minutes (unplugged).
  if (failures <= 2) return Millis(5000);
  if (failures <= 9) return Millis(30'000);
  return Millis(120'000);
}

std::shared_ptr<Runner> Manager::Runners::Find(const std::string& did) const {
  std::lock_guard lock(mu);
  auto it = by_did.find(did);
  return it == by_did.end() ? nullptr : it->second;
}

Manager::Manager(ManagerConfig cfg) : env_(std::make_shared<RunnerEnv>()) {
  env_->source = std::move(cfg.source);
  env_->hd_source = std::move(cfg.hd_source);
  env_->sink = std::move(cfg.sink);
  env_->stopped = std::make_shared<StoppedGate>(std::move(cfg.stopped));
  env_->clock = cfg.clock ? cfg.clock : &base::SystemClock();
  env_->stall_after = cfg.stall_after > Millis(0) ? cfg.stall_after : Millis(20'000);
  env_->hd_grace = cfg.hd_grace > Millis(0) ? cfg.hd_grace : Millis(30'000);
  env_->backoff = cfg.backoff ? std::move(cfg.backoff) : &DefaultBackoff;

  std::weak_ptr<Runners> weak = runners_;
  if (env_->hd_source && env_->sink->TakesHD()) {
    env_->sink->SetHDDemand([weak](const std::string& did, bool want) {
      if (auto rs = weak.lock())
        if (auto r = rs->Find(did)) r->Wish(want);
    });
  }
  env_->sink->SetReopen([weak](const std::string& did, const std::string& reason) {
    if (auto rs = weak.lock())
      if (auto r = rs->Find(did)) r->Reopen(reason);
  });
}

Manager::~Manager() { Close(); }

void Manager::StopRunner(const std::shared_ptr<Runner>& r) const {
  if (!r->Stop(kStopLimit)) log::Warn("analysis: camera did not stop in time", {{"did", r->did()}});
}

void Manager::Sync(const std::vector<std::string>& dids) {
  std::vector<std::shared_ptr<Runner>> removed;
  {
    std::lock_guard lock(runners_->mu);
    if (runners_->closed) return;
    const std::set<std::string> wanted(dids.begin(), dids.end());
    for (auto it = runners_->by_did.begin(); it != runners_->by_did.end();) {
      if (wanted.count(it->first) == 0) {
        removed.push_back(std::move(it->second));
        it = runners_->by_did.erase(it);
      } else {
        ++it;
      }
    }
    for (const std::string& did : wanted) {
      if (runners_->by_did.count(did) != 0) continue;
      auto r = std::make_shared<Runner>(did, env_);
      runners_->by_did.emplace(did, r);
      r->Start();
    }
  }
  for (const auto& r : removed) StopRunner(r);
}

void Manager::Restart(const std::string& did) {
  std::shared_ptr<Runner> r;
  std::vector<std::string> dids;
  {
    std::lock_guard lock(runners_->mu);
    auto it = runners_->by_did.find(did);
    if (it == runners_->by_did.end()) return;
    for (const auto& [id, _] : runners_->by_did) dids.push_back(id);
    r = std::move(it->second);
    runners_->by_did.erase(it);
  }
  StopRunner(r);
  Sync(dids);
}

std::vector<CameraStatus> Manager::Status() const {
  std::vector<CameraStatus> out;
  std::lock_guard lock(runners_->mu);
  out.reserve(runners_->by_did.size());
  for (const auto& [_, r] : runners_->by_did) out.push_back(r->Status());  // the map is in id order
  return out;
}

void Manager::Close() {
  std::map<std::string, std::shared_ptr<Runner>> all;
  {
    std::lock_guard lock(runners_->mu);
    if (runners_->closed) return;
    runners_->closed = true;
    all.swap(runners_->by_did);
  }
  std::vector<std::thread> stops;
  stops.reserve(all.size());
  for (const auto& [_, r] : all) stops.emplace_back([this, r = r] { StopRunner(r); });
  for (auto& t : stops) t.join();
  // A runner given up on must not reach the engine once its owner closes.
  env_->stopped->Shut();
}

}  // namespace tavrel::analysis
