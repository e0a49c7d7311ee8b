#include "worker/remote/announcer.h"

#include <algorithm>

#include "base/log.h"

namespace tavrel::worker {
namespace {

// The rest after "already_linked": only a Now ends it.
constexpr std::chrono::milliseconds kRest = std::chrono::hours(24 * 365);

}  // namespace

Announcer::Announcer(AnnouncerOptions options) : opts_(std::move(options)) {
  if (opts_.period <= std::chrono::milliseconds(0)) opts_.period = kAnnouncePeriod;
}

void Announcer::Now() {
  std::lock_guard lock(mu_);
  if (now_) return;
  now_ = true;
  wake_.request_stop();
}

bool Announcer::Wait(std::chrono::milliseconds d, std::stop_token stop) {
  std::stop_token woken;
  {
    std::lock_guard lock(mu_);
    woken = wake_.get_token();
  }
  std::stop_source cut;
  std::stop_callback on_stop(stop, [&cut] { cut.request_stop(); });
  std::stop_callback on_wake(woken, [&cut] { cut.request_stop(); });
  opts_.clock->SleepFor(d, cut.get_token());
  if (stop.stop_requested()) return false;
  std::lock_guard lock(mu_);
  if (now_) {
    now_ = false;
    wake_ = std::stop_source();
  }
  return true;
}

void Announcer::Run(std::stop_token stop, const AnnounceFn& announce) {
  bool last_pairing = false;
  std::chrono::milliseconds wait(0);
  while (Wait(wait, stop)) {
    wait = opts_.period;
    const bool pairing = opts_.waiting();
    // One last announcement with pairing false follows the end of the wait.
    if (!pairing && !last_pairing) continue;
    try {
      announce(pairing);
      log::Debug("announced to the cloud", {{"pairing", pairing}});
      last_pairing = pairing;
    } catch (const cloud::CloudError& e) {
      if (e.code() == "already_linked") {
        log::Info("cloud says this mini PC is linked to an account: not announcing");
        last_pairing = false;
        wait = kRest;
      } else if (e.code() == "rate_limited") {
        log::Debug("announce rate limited", {{"pairing", pairing}});
        wait = std::min<std::chrono::milliseconds>(opts_.period, kAnnounceRateLimited);
      } else {
        log::Debug("announce refused", {{"status", e.status()}, {"code", e.code()}});
      }
    } catch (const std::exception& e) {
      log::Debug("announce failed", {{"kind", KindOf(e)}});
    }
  }
}

}  // namespace tavrel::worker
