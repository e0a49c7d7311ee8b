#include "rules/rule.h"

#include <algorithm>

#include "base/ids.h"
#include "base/text.h"

namespace tavrel::rules {
namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsLockTrigger(std::string_view kind) {
  return std::find(kLockKinds.begin(), kLockKinds.begin() + kLockTriggerCount, kind) !=
         kLockKinds.begin() + kLockTriggerCount;
}

bool IsDetectionTrigger(std::string_view kind) {
  return kind == "person_any" || kind == "person_unknown" || kind == "person_known" || kind == "vehicle" ||
         kind == "animal" || kind == "line_crossed" || kind == "loitering";
}

std::string NewID() { return base::NewId("rule_"); }
bool ValidRuleID(std::string_view id) { return base::IsId(id, "rule_"); }
bool ValidPersonID(std::string_view id) { return base::IsId(id, "per_"); }
bool ValidGroupID(std::string_view id) { return id == "grp_family" || base::IsId(id, "grp_"); }
bool ValidLockID(std::string_view id) { return base::IsId(id, "lock_"); }
bool ValidPointID(std::string_view id) { return base::IsId(id, "cpt_"); }
bool ValidRestrictedZoneID(std::string_view id) { return base::IsId(id, "rzn_"); }

bool ValidDetectionZoneID(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return IsAlnum(c) || c == '_' || c == '-'; });
}

bool ValidAccountID(std::string_view id) {
  if (!id.starts_with("acc_")) return false;
  id.remove_prefix(4);
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), IsAlnum);
}

bool ValidHeaderName(std::string_view name) {
  constexpr std::string_view kTokenMarks = "!#$%&'*+.^_|~-`";
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [&](char c) {
           return IsAlnum(c) || kTokenMarks.find(c) != std::string_view::npos;
         });
}

bool SecretHeader(std::string_view name) {
  const std::string lower = base::Lower(name);
  if (lower == "cookie" || lower == "authorization" || lower == "proxy-authorization") return true;
  for (std::string_view word : {"token", "secret", "key", "auth", "password", "session", "signature"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskValue(std::string_view value) {
  size_t space = value.find(' ');
  if (space != std::string_view::npos) {
    std::string_view first = value.substr(0, space);
    if (first.size() <= 16 && first.find_first_of("=:") == std::string_view::npos) {
      return std::string(first) + " " + std::string(kMask);
    }
  }
  return std::string(kMask);
}

std::string MapSecretQuery(std::string_view url,
                           const std::function<std::string(std::string_view, std::string_view)>& fn) {
  size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  size_t fragment = url.find('#', query);
  std::string out(url.substr(0, query + 1));
  std::string_view rest = url.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos : fragment - query - 1);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && SecretHeader(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out += fn(pair.substr(0, eq), pair.substr(eq + 1));
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    rest.remove_prefix(amp + 1);
  }
  if (fragment != std::string_view::npos) out.append(url.substr(fragment));
  return out;
}

namespace {

std::string MaskedUrl(std::string_view url) {
  return MapSecretQuery(url, [](std::string_view, std::string_view value) { return MaskValue(value); });
}

}  // namespace

Rule Masked(const Rule& rule) {
  Rule out = rule;
  MaskActions(out.actions);
  return out;
}

void MaskActions(std::vector<Action>& actions) {
  for (Action& a : actions) {
    a.url = MaskedUrl(a.url);
    for (auto& [name, value] : a.headers) {
      if (SecretHeader(name)) value = MaskValue(value);
    }
  }
}

void KeepSecrets(Rule& next, const Rule& stored) {
  for (size_t i = 0; i < next.actions.size() && i < stored.actions.size(); ++i) {
    Action& a = next.actions[i];
    const Action& old = stored.actions[i];
    if (a.kind != old.kind) continue;
    if (a.url != old.url) {
      if (a.url.find(kMask) == std::string::npos || a.url != MaskedUrl(old.url)) continue;
      a.url = old.url;
    }
    for (auto& [name, value] : a.headers) {
      auto it = old.headers.find(name);
      if (it == old.headers.end() || !SecretHeader(name)) continue;
      if (value.find(kMask) != std::string::npos && value == MaskValue(it->second)) value = it->second;
    }
  }
}

bool HasMaskedSecret(const Rule& rule) {
  for (const Action& a : rule.actions) {
    if (a.url.find(kMask) != std::string::npos) return true;
    for (const auto& [name, value] : a.headers) {
      if (value.find(kMask) != std::string::npos) return true;
    }
  }
  return false;
}

bool HasAudience(const Trigger& t) {
  return !t.person_ids.empty() || !t.group_ids.empty() || !t.exclude_group_ids.empty();
}

std::vector<std::string> AnimalsNeeded(const Rule& rule) {
  if (!rule.enabled || rule.trigger.kind != "animal") return {};
  if (!rule.trigger.labels.empty()) return rule.trigger.labels;
  return {kDefaultAnimals.begin(), kDefaultAnimals.end()};
}

std::chrono::milliseconds AlertDelay(const Rule& rule, std::chrono::milliseconds fallback) {
  using std::chrono::milliseconds;
  if (rule.speed == "instant") return milliseconds(500);
  if (rule.speed == "balanced") return milliseconds(1500);
  if (rule.speed == "accurate") return milliseconds(3000);
  return fallback;
}

int64_t Timeout(const Action& action) { return action.timeout_seconds == 0 ? 5 : action.timeout_seconds; }

bool SpeakerFields(const Action& a) {
  return !a.mode.empty() || !a.text.empty() || !a.lang.empty() || !a.tone.empty() || a.volume.has_value() ||
         a.repeat != 0 || !a.output.empty();
}

}  // namespace tavrel::rules
