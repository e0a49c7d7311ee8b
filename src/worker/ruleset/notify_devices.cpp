#include "worker/ruleset/notify_devices.h"

#include <algorithm>
#include <map>

#include "base/log.h"
#include "httpserver/reply.h"

namespace tavrel::worker {

std::vector<store::NotifyDevice> NotifyDeviceSet::Targets(bool owner, const std::vector<std::string>& accounts) {
  std::vector<store::NotifyDevice> out;
  try {
    for (auto& d : store::NotifyDevices(store_)) {
      const bool wanted = d.owner ? owner : std::find(accounts.begin(), accounts.end(), d.account_id) != accounts.end();
      if (wanted) out.push_back(std::move(d));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

bool NotifyDeviceSet::Wants(bool, const std::vector<std::string>&) {
  try {
    return store::CountNotifyDevices(store_) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

void NotifyDeviceSet::PerDevice(actions::Notification& push, bool owner, const std::vector<std::string>& accounts,
                                const base::Bytes* thumb, const actions::PicKey* pic, bool unseen) {
  std::vector<store::NotifyDevice> targets = Targets(owner, accounts);
  if (targets.empty()) return;
  if (targets.size() > kMaxPushDevices) targets.resize(kMaxPushDevices);
  if (unseen) {
    std::vector<std::string> ids;
    for (const auto& d : targets) ids.push_back(d.device_id);
    try {
      // One transaction for all of them: a push is counted on every phone or none.
      store::AddUnseen(store_, ids);
    } catch (const std::exception& e) {
      log::Warn("badge not counted", {{"kind", httpserver::ErrKind(e)}});
    }
    std::map<std::string, int64_t> counts;
    for (const auto& d : Targets(owner, accounts)) counts[d.device_id] = d.unseen;
    for (auto& d : targets) {
      if (auto it = counts.find(d.device_id); it != counts.end()) d.unseen = it->second;
    }
  }
  push.per_device.clear();
  for (const auto& d : targets) {
    cloud::DevicePush entry;
    entry.badge = d.unseen;
    if (thumb != nullptr || pic != nullptr) {
      try {
        const base::Bytes key = sealer_.Open(d.device_id, d.sealed_key);
        if (thumb != nullptr) entry.thumb = actions::SealThumb(key, *thumb, push.event_id, d.device_id);
        if (pic != nullptr) entry.pic = actions::SealPicKey(key, *pic, push.event_id, d.device_id);
      } catch (const std::exception&) {
        // A key that no longer opens still gets its badge.
      }
    }
    push.per_device.emplace(d.device_id, std::move(entry));
  }
}

}  // namespace tavrel::worker
