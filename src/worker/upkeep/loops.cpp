// The worker's own background loops. Each waits on the task group's token, which the run's stop, the
// reset signal and the end of the run all fire, on the worker's clock.
#include "base/log.h"
#include "worker/upkeep/sntp.h"
#include "worker/worker.h"

namespace tavrel::worker {
namespace {

constexpr std::chrono::hours kClockCheckEvery{1};
constexpr std::chrono::seconds kSntpTimeout{3};
// Within half a second the stamps on recordings and events are good enough.
constexpr int64_t kInSyncNs = 500'000'000;

}  // namespace

std::optional<base::Millis> Worker::ClockTick(std::stop_token stop) {
  // An IPv6 literal is given without brackets; the port is always 123.
  {
    try {
      auto offset = SntpOffset(cfg_.ntp_server, 123, kSntpTimeout, stop);
      const int64_t ns = offset.count();
      const bool synced = -kInSyncNs < ns && ns < kInSyncNs;
      clock_synced_.store(synced ? 1 : 0);
      if (!synced) {
        log::Warn("this machine's clock is off: recordings are stamped with it",
                  {{"offset_ms", static_cast<int64_t>(ns / 1'000'000)}});
      }
    } catch (const std::exception& e) {
      clock_synced_.store(-1);
      log::Debug("clock check failed", {{"kind", KindOf(e)}});
    }
  }
  return kClockCheckEvery;
}

}  // namespace tavrel::worker
