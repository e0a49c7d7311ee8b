// Prewarming: the viewer expects to open a camera soon, so its HD stream
// is connected now and held a while.
#include "base/log.h"
#include "camid/camid.h"
#include "live/rtc_errors.h"
#include "live/rtc_session.h"

namespace tavrel::live {
namespace {

constexpr base::Millis kPrewarmHold{30'000};

}  // namespace

bool RtcSession::Prewarm(const std::string& did) {
  auto [normal, valid] = camid::Normalize(did);
  if (!valid || !source_) return false;
  int64_t now = core_->clock.NowMs();
  {
    std::lock_guard lock(mu_);
    std::erase_if(prewarm_at_, [&](const auto& e) { return now - e.second >= kPrewarmGapMs; });
    // Checked before any stream is asked for: a viewer cannot make the hub
    // dial more than 16 cameras a second.
    if (closed_ || prewarm_at_.contains(normal) || prewarm_at_.size() >= kMaxPrewarmCameras) return false;
    prewarm_at_[normal] = now;
  }
  std::shared_ptr<Stream> stream;
  try {
    stream = source_(normal, "hd");
  } catch (...) {
    return false;  // the camera stays counted for its second
  }
  if (!stream) return false;
  base::Clock* clock = &core_->clock;
  return core_->tasks.Post([stream, normal = normal, clock] {
    int64_t start = clock->NowMs();
    try {
      bool running = stream->Prewarm(kPrewarmHold);
      log::Info("tavrel: prewarmed",
                {{"did", normal}, {"quality", "hd"}, {"running", running}, {"connect_ms", clock->NowMs() - start}});
    } catch (...) {
      log::Info("tavrel: prewarm failed",
                {{"did", normal}, {"quality", "hd"}, {"err", ViewerMessage(std::current_exception())}});
    }
  });
}

}  // namespace tavrel::live
