// The executor's push pictures: the cached thumbnail of a run, its one
// picture key, and the upload that waits for the final picture.
#include <condition_variable>
#include <map>
#include <mutex>

#include "actions/executor.h"
#include "base/log.h"

namespace tavrel::actions {
namespace {

using namespace std::chrono_literals;

// An occurrence older than this is not the picture's base time.
constexpr int64_t kFreshOccurrenceMs = 60'000;
// How often a waiting upload looks at its settle signal.
constexpr auto kSettlePoll = 20ms;
// An upload's whole life, waits and retries included.
constexpr auto kUploadTime = 60s;

template <typename Map>
void DropOlderThan(Map& map, int64_t now_ms) {
  std::erase_if(map, [&](const auto& entry) { return now_ms - entry.second.at_ms > PictureCache::kKeepMs; });
}

// Whether the picture may be taken: at the deadline (base + wait, or base
// + longest wait with a settle signal) or when the signal fires; false when
// the context ends first.
bool WaitPicture(const base::Deadline& ctx, base::Clock& clock, const base::Signal* settled, int64_t base_ms,
                 std::chrono::milliseconds wait, std::chrono::milliseconds longest) {
  const int64_t deadline = base_ms + (settled != nullptr ? longest : wait).count();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    if (ctx.Passed()) return false;
    if (clock.NowMs() >= deadline || (settled != nullptr && settled->Fired())) return true;
    std::stop_token stop = ctx.stop();
    cv.wait_for(lock, stop, kSettlePoll, [] { return false; });
  }
}

}  // namespace

std::optional<base::Bytes> Executor::Thumb(const base::Deadline& ctx, const Run& run) {
  if (!run.run_id.empty()) {
    std::lock_guard lock(pics_->thumbs_mu);
    auto it = pics_->thumbs.find(run.run_id);
    if (it != pics_->thumbs.end()) return it->second.jpg;
  }
  base::Bytes thumb;
  try {
    const base::Bytes picture = run.picture(ctx);
    if (picture.empty()) return std::nullopt;
    thumb = MakeThumb(picture);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const int64_t now = NowMs();
  std::lock_guard lock(pics_->thumbs_mu);
  DropOlderThan(pics_->thumbs, now);
  if (!run.run_id.empty()) pics_->thumbs[run.run_id] = {thumb, now};
  return thumb;
}

std::optional<PicKey> Executor::PicKeyOf(const Run& run) {
  if (run.run_id.empty()) return std::nullopt;
  const int64_t now = NowMs();
  std::lock_guard lock(pics_->keys_mu);
  auto it = pics_->keys.find(run.run_id);
  if (it != pics_->keys.end()) return it->second.pk;
  PicKey pk;
  try {
    pk = NewPicKey();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  DropOlderThan(pics_->keys, now);
  pics_->keys[run.run_id] = {pk, now, false};
  return pk;
}

void Executor::Upload(const base::Deadline& ctx, const Run& run, const PicKey& key) {
  {
    std::lock_guard lock(pics_->keys_mu);
    auto it = pics_->keys.find(run.run_id);
    if (it == pics_->keys.end() || it->second.uploaded || it->second.pk.id != key.id) return;
    it->second.uploaded = true;
  }
  const int64_t now = NowMs();
  const int64_t base_ms =
      run.occ.time_ms > 0 && now - run.occ.time_ms <= kFreshOccurrenceMs ? run.occ.time_ms : now;
  const auto wait = hooks_.pic_wait.count() > 0 ? hooks_.pic_wait : std::chrono::milliseconds(2500);
  const auto longest = hooks_.pic_max_wait.count() > 0 ? hooks_.pic_max_wait : std::chrono::milliseconds(4000);
  // The run's picture source and settle signal, copied: the task outlives
  // the caller's run. The caller's context is followed through its stop.
  uploads_.Start([this, caller = ctx, picture = run.picture, settled = run.settled, rule_id = run.rule_id, key,
                  base_ms, wait, longest](std::stop_token stop) {
    // Ends when the caller's context ends or the executor shuts down.
    std::stop_source linked;
    std::stop_callback on_caller(caller.stop(), [&] { linked.request_stop(); });
    std::stop_callback on_shutdown(stop, [&] { linked.request_stop(); });
    const base::Deadline ctx = base::Deadline::In(caller.Left(kUploadTime), linked.get_token());
    if (!WaitPicture(ctx, clock_, settled.get(), base_ms, wait, longest)) return;
    base::Bytes jpeg;
    try {
      jpeg = picture(ctx);
    } catch (const std::exception&) {
      return;
    }
    if (jpeg.empty()) return;
    base::Bytes sealed;
    try {
      sealed = SealPicture(key, FitPicture(jpeg));
    } catch (const std::exception&) {
      log::Warn("push picture not uploaded", {{"rule_id", rule_id}, {"error", "too_large"}});
      return;
    }
    static const std::vector<std::chrono::milliseconds> kDefault = {1s, 3s};
    const auto& pauses = hooks_.notify_backoff ? *hooks_.notify_backoff : kDefault;
    std::exception_ptr last;
    for (size_t attempt = 0;; ++attempt) {
      try {
        hooks_.upload(ctx, key.id, sealed);
        return;
      } catch (const cloud::CloudError& e) {
        last = std::current_exception();
        if (e.status() < 500) break;
      } catch (const std::exception&) {
        last = std::current_exception();
      }
      if (attempt >= pauses.size()) break;
      if (!clock_.SleepFor(pauses[attempt], ctx.stop())) return;
    }
    log::Warn("push picture not uploaded", {{"rule_id", rule_id}, {"error", UploadErrorCode(last)}});
  });
}

}  // namespace tavrel::actions
