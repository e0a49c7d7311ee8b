#include "worker/checkin/checkin_state.h"

#include <map>

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "checkin/labels.h"

namespace tavrel::worker {

const checkin::Sealer& CheckinState::Sealer() {
  if (const checkin::Sealer* s = made_.load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(seal_mu_);
  if (!sealer_) {
    base::Bytes key = store_.GalleryKey();
    try {
      sealer_ = std::make_unique<checkin::Sealer>(key);
    } catch (...) {
      std::fill(key.begin(), key.end(), uint8_t{0});
      throw;
    }
    std::fill(key.begin(), key.end(), uint8_t{0});
    made_.store(sealer_.get(), std::memory_order_release);
  }
  return *sealer_;
}

std::string CheckinState::Seal(std::string_view field, std::string_view record_id, std::string_view text) {
  if (text.empty()) return "";
  try {
    return Sealer().Seal(field, record_id, text);
  } catch (const std::exception& e) {
    log::Warn("check-in field not sealed", {{"kind", KindOf(e)}});
    return "";
  }
}

std::string CheckinState::Unseal(std::string_view field, std::string_view record_id, std::string_view sealed) {
  if (sealed.empty()) return "";
  try {
    return Sealer().Open(field, record_id, sealed);
  } catch (const std::exception&) {
    return "";
  }
}

json::Json CheckinState::MemberJSON(const std::string& person_id, const store::MemberInfo* info) {
  json::Json j = {{"person_id", person_id},
                  {"external_id", nullptr},
                  {"role", nullptr},
                  {"consent", nullptr},
                  {"joined_at_ms", nullptr}};
  if (info == nullptr) return j;
  const auto text_or_null = [](const std::string& s) { return s.empty() ? json::Json(nullptr) : json::Json(s); };
  const std::string record = checkin::MemberRecordID(info->group_id, info->person_id);
  j["external_id"] = text_or_null(Unseal(checkin::kLabelMemberExternalID, record, info->external_id));
  j["role"] = text_or_null(info->role);
  if (!info->consent_by.empty()) {
    j["consent"] = {
        {"confirmed_by", Unseal(checkin::kLabelMemberConsentBy, record, info->consent_by)},
        {"written", info->consent_written},
        {"purpose", text_or_null(Unseal(checkin::kLabelMemberConsentPurpose, record, info->consent_purpose))},
        {"at_ms", info->consent_ms}};
  }
  if (info->joined_ms > 0) j["joined_at_ms"] = info->joined_ms;
  return j;
}

json::Json CheckinState::MemberInfos(const std::string& group_id, const std::vector<std::string>& person_ids) {
  std::map<std::string, store::MemberInfo> records;
  try {
    for (auto& m : store::MemberInfos(store_)) {
      if (m.group_id == group_id) records.emplace(m.person_id, std::move(m));
    }
  } catch (const std::exception& e) {
    log::Warn("member information not read", {{"kind", KindOf(e)}});
    records.clear();
  }
  json::Json out = json::Json::array();
  for (const auto& id : person_ids) {
    auto it = records.find(id);
    out.push_back(MemberJSON(id, it != records.end() ? &it->second : nullptr));
  }
  return out;
}

void CheckinState::ForgetPerson(const std::string& person_id, bool delete_checkins) {
  store::DeleteMemberInfo(store_, "", person_id);
  std::lock_guard lock(mu_);
  // The person's presence of the day is dropped here once presence is kept.
  if (delete_checkins) {
    store::DeleteCheckinsOf(store_, person_id);
  } else {
    store::AnonymizeCheckins(store_, person_id, base::NewId("anon_"));
  }
}

}  // namespace tavrel::worker
