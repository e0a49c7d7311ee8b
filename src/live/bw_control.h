// The bandwidth control of one session: every 250 ms it measures how long
// frames wait in the frames channels, how fast the SCTP association sends,
// whether its buffer is stuck and whether the viewer reports late frames;
// when the connection suffers it lowers "auto" slots, the least important
// first, and after a good while it tries one slot a tier higher, backing
// off after failed tries.
//
// Thread-safety: none; the session's ticker task alone drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "live/slot.h"

namespace tavrel::live {

struct Tuning {
  base::Millis good_delay{150};     // smoothed delay at or above it is not good; above it a step down is due
  base::Millis down_delay{500};     // current delay above it sends all auto slots to SD or keyframes
  base::Millis weak_delay{1500};    // current delay above it makes the connection weak
  base::Millis stuck_for{3000};     // SCTP buffer stuck this long makes the connection weak
  base::Millis up_wait_base{10'000};  // first and restored wait before a step up
  base::Millis up_wait_max{80'000};   // the wait never doubles beyond this
  base::Millis down_gap{1000};      // least time between two gradual steps down
  base::Millis up_confirm{5000};    // a step up good this long is confirmed
  std::function<void(const std::string&)> trace;  // unset in the product
};
// A copy of the process-wide record (read lock).
Tuning CurrentTuning();
// At start only (and in tests).
void SetTuning(Tuning t);

struct SctpFigures {
  uint64_t bytes_sent = 0;
  size_t buffered = 0;
  base::Millis rtt{0};
};

// A slot under automatic quality, in priority order.
struct AutoEntry {
  std::string id;
  std::shared_ptr<Slot> slot;
  AutoSlotView v;
};

class BwControl {
 public:
  static constexpr size_t kEstimateBuffer = 65'536;
  static constexpr int64_t kEstimateFreshMs = 30'000;

  // One step. `figures` is nothing before the SCTP transport exists;
  // `delay` is the session's largest frame queue delay; `slots` gives the
  // auto slots in priority order (called only when needed).
  void Step(int64_t now_ms, std::optional<SctpFigures> figures, base::Millis delay, bool app_bad,
            const std::function<std::vector<AutoEntry>()>& slots);

  bool weak() const { return weak_; }
  double estimate() const { return est_; }
  base::Millis delay() const { return delay_; }
  std::chrono::nanoseconds smooth() const { return smooth_; }
  base::Millis rtt() const { return rtt_; }
  base::Millis up_wait() const { return up_wait_; }
  size_t blocked() const { return blocked_.size(); }
  bool trial() const { return up_at_ != 0; }

 private:
  void SetTier(const Tuning& t, const AutoEntry& e, int tier);

  bool started_ = false;
  int64_t last_at_ = 0;
  uint64_t last_sent_ = 0;
  double est_ = 0;
  int64_t est_at_ = 0;
  int64_t good_since_ = 0;
  int64_t stuck_at_ = 0;
  int64_t last_down_ = 0;
  int64_t up_at_ = 0;
  std::string up_slot_;
  std::map<std::string, int64_t> blocked_;  // slot id → no step up before; only live auto slots
  base::Millis up_wait_{0};
  bool weak_ = false;
  base::Millis delay_{0};
  std::chrono::nanoseconds smooth_{0};
  base::Millis rtt_{0};
};

}  // namespace tavrel::live
