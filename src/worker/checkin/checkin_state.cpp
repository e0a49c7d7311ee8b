#include "worker/checkin/checkin_state.h"

#include <charconv>
#include <map>

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "checkin/labels.h"
#include "store/cameras.h"
#include "worker/zones/zone_access.h"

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
  return Unsealer(*this).Unseal(field, record_id, sealed);
}

std::string CheckinState::Unsealer::Unseal(std::string_view field, std::string_view record_id,
                                           std::string_view sealed) {
  return std::string(UnsealInPlace(field, record_id, sealed));
}

std::string_view CheckinState::Unsealer::UnsealInPlace(std::string_view field, std::string_view record_id,
                                                       std::string_view sealed) {
  if (sealed.empty()) return "";
  if (!asked_) {
    asked_ = true;
    try {
      opener_.emplace(state_.Sealer());
    } catch (const std::exception&) {
      // No sealer: nothing opens.
    }
  }
  if (!opener_) return "";
  try {
    return opener_->OpenInPlace(field, record_id, sealed);
  } catch (const std::exception&) {
    return "";
  }
}

bool CheckinState::CanSeal() {
  try {
    Sealer();
    return true;
  } catch (const std::exception& e) {
    log::Warn("check-in sealer not made", {{"kind", KindOf(e)}});
    return false;
  }
}

namespace {

constexpr char kSettingsKey[] = "checkin_settings";
constexpr char kThresholdKey[] = "checkin_threshold";

// The shortest plain decimal that reads back exactly: 0.75 as "0.75", never
// with an exponent.
std::string PlainDecimal(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::optional<double> ParseThreshold(const std::string& text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= 0 && v <= 1)) return std::nullopt;
  return v;
}

}  // namespace

checkin::Settings CheckinState::Settings() {
  if (auto cached = settings_.load()) return *cached;
  checkin::Settings s;
  try {
    const std::string stored = store_.Meta(kSettingsKey);
    if (!stored.empty()) {
      try {
        const checkin::Settings read = checkin::DecodeSettings(stored);
        read.Validate();
        s = read;
      } catch (const Error&) {
        // A damaged or out-of-range stored value leaves the defaults.
      }
    }
    if (auto t = ParseThreshold(store_.Meta(kThresholdKey))) s.threshold = *t;
  } catch (const std::exception& e) {
    log::Warn("check-in settings not read", {{"kind", KindOf(e)}});
  }
  auto made = std::make_shared<const checkin::Settings>(s);
  std::shared_ptr<const checkin::Settings> none;
  // A save that raced this first read wins.
  if (!settings_.compare_exchange_strong(none, made)) return *none;
  return s;
}

void CheckinState::SaveSettings(const checkin::Settings& settings) {
  store_.SetMetas({{kSettingsKey, json::Dump(checkin::SettingsJSON(settings))},
                   {kThresholdKey, PlainDecimal(settings.threshold)}});
  settings_.store(std::make_shared<const checkin::Settings>(settings));
}

std::string CheckinState::EditedBy() { return OwnerName(store_); }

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
  if (people_) people_->erase(person_id);
  if (delete_checkins) {
    store::DeleteCheckinsOf(store_, person_id);
  } else {
    store::AnonymizeCheckins(store_, person_id, base::NewId("anon_"));
  }
}

}  // namespace tavrel::worker
