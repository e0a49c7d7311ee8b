// One firing as the executor runs it, and the push interfaces it sends
// through. Plain values: the caller fills a Run per firing; the executor
// keeps a copy only in an open alert.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/pictures.h"
#include "base/cancel.h"
#include "cloud/cloud.h"
#include "rules/rule.h"
#include "rules/templates.h"

namespace tavrel::actions {

using cloud::Notification;

// The push sender of the moment. Notify throws cloud::CloudError for an
// answer of 300 or more, any other exception for a failure without one.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Notify(const Notification& push) const = 0;
};

// The registered notification devices.
class Devices {
 public:
  virtual ~Devices() = default;
  // Fills push.per_device for the owner (when included) and the accounts;
  // seals the thumbnail and picture key per device when given.
  virtual void PerDevice(Notification& push, bool owner, const std::vector<std::string>& accounts,
                         const base::Bytes* thumb, const PicKey* pic, bool unseen) = 0;
  // Whether per-device data is wanted at all.
  virtual bool Wants(bool owner, const std::vector<std::string>& accounts) = 0;
};

// One execution of an action list: a value the caller fills per firing.
struct Run {
  std::string source;  // "rule", "lock", "zone", "checkin", "alarm", "test"
  std::string rule_id;
  std::optional<std::string> rule_name;
  std::string trigger;
  std::string run_id;    // "evt_…", "chk_…" or a zone incident id
  std::string incident;  // lock or zone incident, else empty
  int64_t severity = 0;
  rules::Occurrence occ;
  rules::Vars vars;  // over the occurrence's
  Notification push;  // as the caller prepared it
  std::string thread;
  bool safety = false;  // no mutes, no cap, at least time sensitive
  std::function<std::vector<std::string>(const rules::Action&)> accounts;  // replaces Hooks::recipients
  // The run's JPEG; throws on failure.
  std::function<base::Bytes(const base::Deadline&)> picture;
  std::shared_ptr<const base::Signal> settled;  // fires when the picture is final
  std::function<void(const rules::Action&)> publish;    // a state action without a state; throws
  std::function<void(const rules::Action&)> set_state;  // replaces Hooks::set_state; throws
  std::vector<std::string> events;                      // what a keep action pins
  int64_t repeat = 0;
  bool test = false;  // nothing recorded, gated, armed or uploaded
  bool update = false;
  std::function<void()> ready;  // before each result is recorded
  std::function<void(std::string_view stage, int64_t at_ms)> on_notify;
};

}  // namespace tavrel::actions
