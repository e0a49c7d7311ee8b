#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/names.h"
#include "base/text.h"
#include "rules/errors.h"
#include "rules/validate.h"

namespace tavrel::rules {
namespace {

constexpr int64_t kMaxSound = 16;
constexpr size_t kMaxUrlBytes = 2048;
constexpr size_t kMaxHeaders = 16;
constexpr size_t kMaxHeaderValueBytes = 1024;
constexpr size_t kMaxBodyBytes = 8192;
constexpr size_t kMaxRecipients = 50;
constexpr size_t kMaxSpeakerChars = 200;

bool RequestFields(const Action& a) {
  return !a.url.empty() || !a.name.empty() || !a.headers.empty() || !a.body.empty() || a.timeout_seconds != 0 ||
         a.allow_public;
}
bool NotifyFields(const Action& a) {
  return !a.level.empty() || a.recipients.has_value() || a.repeat_seconds != 0 || a.until_ack ||
         a.repeat_for_seconds != 0;
}
bool StateFields(const Action& a) {
  return !a.state.empty() || a.minutes != 0 || !a.zone_id.empty() || !a.lock_ids.empty();
}
bool EscalateFields(const Action& a) { return a.after_minutes != 0 || !a.actions.empty(); }

bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    int32_t cp = base::NextCodePoint(text, i);
    if (cp < 0) return true;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void ValidateRequest(const Action& a) {
  if ((base::ValidUtf8(a.name) ? base::CountCodePoints(a.name) : a.name.size()) > 64 || HasLineBreakOrNul(a.name)) {
    throw Invalid("action name must be at most 64 characters");
  }
  if (a.url.empty() || a.url.size() > kMaxUrlBytes) throw Invalid(fmt::format("url is required (at most {} bytes)", kMaxUrlBytes));
  std::string bare;
  for (size_t i = 0; i < a.url.size(); ++i) {
    if (i + 1 < a.url.size() && ((a.url[i] == '{' && a.url[i + 1] == '{') || (a.url[i] == '}' && a.url[i + 1] == '}'))) {
      ++i;
      continue;
    }
    bare += a.url[i];
  }
  auto url = boost::urls::parse_uri(bare);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->encoded_host().empty() ||
      !url->has_authority()) {
    throw Invalid("url must be an http or https URL");
  }
  if (url->has_userinfo()) throw Invalid("url must not carry credentials; use a header");
  std::string_view host = a.url;
  if (size_t scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
  }
  if (host.find("{{") != std::string_view::npos) throw Invalid("template variables are not allowed in the url host");
  if (a.timeout_seconds < 0 || a.timeout_seconds > 10) throw Invalid(fmt::format("timeout_seconds must be 1 to {}", 10));
  if (a.headers.size() > kMaxHeaders) throw Invalid(fmt::format("at most {} headers", kMaxHeaders));
  for (const auto& [name, value] : a.headers) {
    if (!ValidHeaderName(name)) throw Invalid("header name is not valid");
    const std::string lower = base::Lower(name);
    for (std::string_view forbidden : {"te", "host", "trailer", "upgrade", "connection", "content-length",
                                       "transfer-encoding", "proxy-authorization"}) {
      if (lower == forbidden) throw Invalid("header " + lower + " cannot be set");
    }
    if (value.size() > kMaxHeaderValueBytes || HasLineBreakOrNul(value) || !base::ValidUtf8(value)) {
      throw Invalid("header value is not valid");
    }
  }
  if (a.body.size() > kMaxBodyBytes || !base::ValidUtf8(a.body)) {
    throw Invalid(fmt::format("body template must be UTF-8, at most {} bytes", kMaxBodyBytes));
  }
}

void ValidateNotify(const Action& a) {
  if (!a.level.empty() && a.level != "normal" && a.level != "time_sensitive" && a.level != "critical") {
    throw Invalid("level must be normal, time_sensitive or critical");
  }
  if (a.recipients) {
    if (a.recipients->size() > kMaxRecipients) throw Invalid(fmt::format("at most {} recipients", kMaxRecipients));
    for (size_t i = 0; i < a.recipients->size(); ++i) {
      const auto& r = (*a.recipients)[i];
      auto before = a.recipients->begin() + static_cast<long>(i);
      if (!ValidAccountID(r) || std::find(a.recipients->begin(), before, r) != before) {
        throw Invalid("recipients holds a malformed or repeated account id");
      }
    }
  }
  if (a.repeat_for_seconds < 0 || a.repeat_for_seconds > 86400 || (a.repeat_for_seconds != 0 && a.repeat_seconds == 0)) {
    throw Invalid(fmt::format("repeat_for_seconds must be 1 to {}, with repeat_seconds", 86400));
  }
  if (a.repeat_seconds != 0) {
    int64_t low = a.repeat_for_seconds != 0 && a.repeat_for_seconds <= 600 ? 10 : 30;
    if (a.repeat_seconds < low || a.repeat_seconds > 3600) {
      throw Invalid(fmt::format("repeat_seconds must be {} to {}", low, 3600));
    }
  }
}

void ValidateSpeaker(const Action& a) {
  if (a.mode == "tone") {
    if (!OneOf(a.tone, kSpeakerTones)) throw Invalid("speaker's tone must be chime, doorbell, alarm or beep");
    if (!a.text.empty() || !a.lang.empty()) throw Invalid("text and lang are for mode speak");
  } else if (a.mode == "speak") {
    bool blank = true;
    for (size_t i = 0; i < a.text.size() && blank;) {
      int32_t cp = base::NextCodePoint(a.text, i);
      if (cp < 0) break;
      blank = base::IsSpaceCodePoint(cp);
    }
    size_t chars = base::ValidUtf8(a.text) ? base::CountCodePoints(a.text) : 0;
    if (chars < 1 || chars > kMaxSpeakerChars || blank) {
      throw Invalid(fmt::format("speaker's text must be 1 to {} characters", kMaxSpeakerChars));
    }
    if (HasControl(a.text)) throw Invalid("speaker's text must be one line without control characters");
    if (!a.lang.empty() && a.lang != "vi" && a.lang != "en") throw Invalid("speaker's lang must be vi or en");
    if (!a.tone.empty()) throw Invalid("tone is for mode tone");
  } else {
    throw Invalid("speaker's mode must be speak or tone");
  }
  if (a.volume && (*a.volume < 0 || *a.volume > 100)) throw Invalid(fmt::format("speaker's volume must be 0 to {}", 100));
  if (a.repeat < 0 || a.repeat > 5) throw Invalid(fmt::format("speaker's repeat must be 1 to {}", 5));
  if (!a.output.empty() && a.output != "mini_pc" && a.output != "camera") {
    throw Invalid("speaker's output must be mini_pc or camera");
  }
}

void ValidateState(const Action& a) {
  if (a.state.empty()) {
    if (a.minutes != 0 || !a.zone_id.empty() || !a.lock_ids.empty()) throw Invalid("minutes, zone_id and lock_ids need a state");
  } else if (a.state == "open" || a.state == "closed" || a.state == "supervised") {
    if (!a.lock_ids.empty()) throw Invalid("lock_ids are for armed and disarmed");
    if (!a.zone_id.empty() && !ValidRestrictedZoneID(a.zone_id)) throw Invalid("zone_id is malformed");
    if (a.minutes < 0 || a.minutes > 1440) throw Invalid(fmt::format("minutes must be 1 to {}", 1440));
  } else if (a.state == "armed" || a.state == "disarmed") {
    if (!a.zone_id.empty() || a.minutes != 0) throw Invalid("zone_id and minutes are for zone states");
    if (a.lock_ids.size() > kMaxIds) throw Invalid("too many lock_ids");
    for (const auto& id : a.lock_ids) {
      if (!ValidLockID(id)) throw Invalid("lock_ids holds a malformed id");
    }
  } else {
    throw Invalid("state must be open, closed, supervised, armed or disarmed");
  }
}

}  // namespace

void ValidateAction(const Action& a, bool nested) {
  if (a.sound < 0 || a.sound > kMaxSound) throw Invalid(fmt::format("sound must be 1 to {}", kMaxSound));
  if (a.duration_seconds != 0 && a.kind != "sound") throw Invalid("duration_seconds is for sound");
  if (EscalateFields(a) && a.kind != "escalate") throw Invalid("after_minutes and actions are for escalate");
  if (NotifyFields(a) && a.kind != "notify") {
    throw Invalid("level, recipients, repeat_seconds, repeat_for_seconds and until_ack are for notify");
  }
  if (StateFields(a) && a.kind != "state") throw Invalid("state, minutes, zone_id and lock_ids are for state");
  if (SpeakerFields(a) && a.kind != "speaker") {
    throw Invalid("mode, text, lang, tone, volume, repeat and output are for speaker");
  }
  if (a.kind == "keep") {
    if (RequestFields(a) || a.snapshot || a.sound != 0) throw Invalid("keep takes no other field");
  } else if (a.kind == "sound") {
    if (a.sound == 0) throw Invalid(fmt::format("sound needs sound 1 to {}", kMaxSound));
    if (!a.body.empty()) throw Invalid("sound sends the chime body: no body");
    if (a.duration_seconds < 0 || a.duration_seconds > 300) throw Invalid(fmt::format("duration_seconds must be 1 to {}", 300));
    if (a.snapshot) throw Invalid(a.kind + " takes no snapshot");
    ValidateRequest(a);
  } else if (a.kind == "state") {
    if (RequestFields(a)) throw Invalid("state takes no url, name, headers, body, timeout or allow_public");
    if (a.snapshot || a.sound != 0) throw Invalid("state takes no snapshot or sound");
    ValidateState(a);
  } else if (a.kind == "notify") {
    if (RequestFields(a)) throw Invalid("notify takes no url, name, headers, body, timeout or allow_public");
    ValidateNotify(a);
  } else if (a.kind == "speaker") {
    if (RequestFields(a) || a.snapshot || a.sound != 0) {
      throw Invalid("speaker takes mode, text, lang, tone, volume, repeat and output only");
    }
    ValidateSpeaker(a);
  } else if (a.kind == "escalate") {
    if (nested) throw Invalid("an escalation cannot escalate again");
    if (RequestFields(a) || a.snapshot || a.sound != 0) throw Invalid("escalate takes after_minutes and actions only");
    if (a.after_minutes < 1 || a.after_minutes > 1440) throw Invalid(fmt::format("escalate's after_minutes must be 1 to {}", 1440));
    if (a.actions.empty() || a.actions.size() > kMaxActions) throw Invalid(fmt::format("escalate has 1 to {} actions", kMaxActions));
    for (const Action& inner : a.actions) {
      if (!inner.headers.empty()) throw Invalid("escalate's actions take no headers");
      if (inner.kind == "notify" && (inner.repeat_seconds != 0 || inner.until_ack)) {
        throw Invalid("escalate's notify does not repeat");
      }
      ValidateAction(inner, true);
    }
  } else if (a.kind == "http_post") {
    if (a.snapshot) throw Invalid(a.kind + " takes no snapshot");
    ValidateRequest(a);
  } else {
    throw Invalid("action kind must be notify, http_post, state, sound, speaker, keep or escalate");
  }
}

void CheckActionList(const std::vector<Action>& actions, bool zone) {
  const bool has_ack_notify = std::any_of(actions.begin(), actions.end(),
                                          [](const Action& a) { return a.kind == "notify" && a.until_ack; });
  auto check = [&](const Action& a) {
    if (a.kind == "escalate" && !has_ack_notify) throw Invalid("escalate needs a notify action with until_ack");
    if (a.kind == "state" && (a.state == "open" || a.state == "closed" || a.state == "supervised") && a.zone_id.empty() &&
        !zone) {
      throw Invalid("a state action for a zone names its zone_id");
    }
  };
  for (const Action& a : actions) {
    check(a);
    for (const Action& inner : a.actions) check(inner);
  }
}

}  // namespace tavrel::rules
