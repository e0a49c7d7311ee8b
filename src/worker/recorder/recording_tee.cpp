#include "worker/recorder/recording_tee.h"

#include "base/json.h"

namespace tavrel::worker {
namespace {

std::string StringMember(const json::Json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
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
    hub_.PublishEventOp(event, "");
    return;
  }
  if (has_alert) reviewer_->Alert(id, *alert);
  else reviewer_->Observe(id);
}

}  // namespace tavrel::worker
