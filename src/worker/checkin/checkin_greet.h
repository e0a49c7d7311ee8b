// Check-in greetings: a point's greeting spoken for a fresh automatic
// check-in, as one speaker action run through the rule action executor,
// whose templates fill (and escape) the person's name and whose speaker
// hook plays it. The cooldown is per person across all points and lives
// in memory only.
//
// Threads: any. mu_ guards the cooldown map and is held only for its
// reads and writes, never with another lock; the speech runs on a task of
// the group behind options.start, cut off after kCheckinRunLimit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "rules/rule.h"
#include "store/store.h"
#include "worker/checkin/checkin_rules.h"
#include "worker/checkin/presence.h"

namespace tavrel::worker {

// A check-in stamped longer ago than this is not greeted.
inline constexpr int64_t kGreetFreshMs = 120'000;
// Cooldown entries are dropped this long after their greeting.
inline constexpr int64_t kGreetForgetMs = 24LL * 3'600'000;

struct CheckinGreetOptions {
  store::Store* store = nullptr;  // the camera of a check-in's event
  base::Clock* clock = nullptr;
  // The check-in as rules see it (CheckinRules::Occurrence).
  std::function<rules::Occurrence(const FinalCheckin&)> occurrence = {};
  std::function<actions::Executor&()> executor = {};
  // The language of spoken sounds; none: "en".
  std::function<std::string()> audio_lang = {};
  StartTask start = {};  // required: speech never runs detached
};

class CheckinGreeter {
 public:
  explicit CheckinGreeter(CheckinGreetOptions options) : o_(std::move(options)) {}

  // Speaks the point's greeting when it is enabled, takes the kind, and the
  // check-in is a fresh automatic final one of a person out of cooldown.
  // Returns at once.
  void Greet(const FinalCheckin& f);

  // How many people's cooldowns are remembered.
  size_t Remembered();

 private:
  // Records now for the person unless the cooldown holds; false then.
  bool Take(const std::string& person_key, int64_t cooldown_ms, int64_t now_ms);

  CheckinGreetOptions o_;
  std::mutex mu_;
  std::map<std::string, int64_t> last_;  // guarded by mu_: person key -> last greeting
};

}  // namespace tavrel::worker
