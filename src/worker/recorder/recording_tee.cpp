#include "worker/recorder/recording_tee.h"

#include <optional>

#include "base/json.h"
#include "recording/manager.h"

namespace tavrel::worker {
namespace {

std::string StringMember(const json::Json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The recording event of an event row; none when a field is missing or of
// another type.
std::optional<recording::Event> ClipEventOf(const json::Json& event) {
  auto number = [&](const char* key) {
    auto it = event.find(key);
    return it != event.end() && it->is_number_integer() ? std::optional<int64_t>(it->get<int64_t>()) : std::nullopt;
  };
  auto open = event.find("open");
  const auto start = number("start_ms"), end = number("end_ms");
  recording::Event ev{StringMember(event, "id"), StringMember(event, "did"), StringMember(event, "kind")};
  if (ev.did.empty() || ev.kind.empty() || !start || !end || open == event.end() || !open->is_boolean()) {
    return std::nullopt;
  }
  ev.start_ms = *start;
  ev.end_ms = *end;
  ev.open = open->get<bool>();
  return ev;
}

}  // namespace

void EventTee::PublishEvent(const json::Json& event) {
  const bool object = event.is_object();
  const std::string id = object ? StringMember(event, "id") : std::string();
  auto alert = object ? event.find("alert") : event.end();
  const bool has_alert = object && alert != event.end();
  // Known people check in before the reviewer sees the event; an alert
  // about them (a set "alert") is not a check-in.
  if (!id.empty() && StringMember(event, "kind") == "person_known" && (!has_alert || alert->is_null()) && checkin_) {
    checkin_(id);
  }
  if (id.empty() || reviewer_ == nullptr) {
    // The stored row gets its clip even when viewers cannot be told.
    if (!id.empty() && clips_) {
      if (auto ev = ClipEventOf(event)) clips_(*ev);
    }
    hub_.PublishEventOp(event, "");
    return;
  }
  if (has_alert) reviewer_->Alert(id, *alert);
  else reviewer_->Observe(id);
}

}  // namespace tavrel::worker
