// The cloud announcement of a hub waiting to be paired, so the owner's app
// finds it: at once, then every period while the hub waits, and once more
// with pairing false when the wait has ended. An announce-now request (a
// link, an unlink) cuts the wait short.
//
// When the cloud says the hub is already linked the loop rests until the
// next announce-now request: an unlink starts it again.
//
// Threads: Run on one task of its own; Now from any thread, never blocks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/clock.h"
#include "cloud/cloud.h"

namespace tavrel::worker {

inline constexpr std::chrono::seconds kAnnouncePeriod{300};
// The retry after the cloud's "rate_limited".
inline constexpr std::chrono::seconds kAnnounceRateLimited{65};

struct AnnouncerOptions {
  base::Clock* clock = nullptr;
  std::chrono::milliseconds period = kAnnouncePeriod;  // 300 s when not above zero
  // Whether the hub waits to be paired and announcing is on.
  std::function<bool()> waiting;
};

// Posts the announcement with the pairing flag given; throws the cloud's
// errors (cloud::CloudError with its code).
using AnnounceFn = std::function<void(bool pairing)>;

class Announcer {
 public:
  explicit Announcer(AnnouncerOptions options);
  // Announces until stop.
  void Run(std::stop_token stop, const AnnounceFn& announce);
  // Asks for an announcement now; a request already queued takes it.
  void Now();

 private:
  // Waits up to d, or until Now; false once stop is requested.
  bool Wait(std::chrono::milliseconds d, std::stop_token stop);

  AnnouncerOptions opts_;
  std::mutex mu_;
  bool now_ = false;           // guarded by mu_
  std::stop_source wake_;      // guarded by mu_: stopped by Now
};

}  // namespace tavrel::worker
