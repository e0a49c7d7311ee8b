// Motion history: one span per stretch of motion of a camera, spans less
// than 5 s apart joined, an open span's end written at least every 10 s.
#include "base/log.h"
#include "recording/manager.h"
#include "store/unknown_faces.h"

namespace tavrel::recording {
namespace {

constexpr int64_t kJoinMs = 5000;
constexpr int64_t kFlushEveryMs = 10000;
constexpr int64_t kSpansRead = 20000;

}  // namespace

void Manager::PutMotion(const std::string& did, MotionState& span) {
  try {
    store::PutMotionSpan(*cfg_.store, did, span.start_ms, span.end_ms);
    span.flushed_ms = span.end_ms;
  } catch (const std::exception& e) {
    log::Warn("recording: motion history not written", {{"did", did}, log::Err(e)});
  }
}

void Manager::Motion(const std::map<std::string, bool, std::less<>>& now_moving) {
  const int64_t now = cfg_.clock->NowMs();
  std::lock_guard lock(motion_mu_);
  for (const auto& [did, moving] : now_moving) {
    if (!moving) continue;
    auto it = motion_.find(did);
    if (it == motion_.end()) {
      std::optional<store::MotionSpan> last;
      try {
        last = store::LastMotionSpan(*cfg_.store, did);
      } catch (const std::exception&) {
      }
      if (last) it = motion_.emplace(did, MotionState{last->start_ms, last->end_ms, false, last->end_ms}).first;
    }
    if (it == motion_.end()) {
      it = motion_.emplace(did, MotionState{now, now, true, 0}).first;
      PutMotion(did, it->second);
      continue;
    }
    MotionState& span = it->second;
    if (!span.open && (now - span.end_ms > kJoinMs || now < span.start_ms)) {
      span = MotionState{now, now, true, 0};
      PutMotion(did, span);
      continue;
    }
    span.open = true;
    span.end_ms = std::max(span.end_ms, now);
    if (span.end_ms - span.flushed_ms >= kFlushEveryMs) PutMotion(did, span);
  }
  for (auto& [did, span] : motion_) {
    auto moving = now_moving.find(did);
    if (!span.open || (moving != now_moving.end() && moving->second)) continue;
    span.open = false;
    span.end_ms = std::max(span.end_ms, now);
    PutMotion(did, span);
  }
}

std::vector<store::MotionSpan> Manager::MotionSpans(std::string_view did, int64_t from, int64_t to) {
  std::vector<store::MotionSpan> spans = store::MotionSpans(*cfg_.store, did, from, to, kSpansRead);
  {
    std::lock_guard lock(motion_mu_);
    auto it = motion_.find(did);
    if (it != motion_.end() && it->second.end_ms >= from && to >= it->second.start_ms) {
      const MotionState& mem = it->second;
      bool found = false;
      for (store::MotionSpan& s : spans) {
        if (s.start_ms != mem.start_ms) continue;
        s.end_ms = std::max(s.end_ms, mem.end_ms);
        found = true;
      }
      if (!found && static_cast<int64_t>(spans.size()) < kSpansRead) spans.push_back({mem.start_ms, mem.end_ms});
    }
  }
  for (store::MotionSpan& s : spans) {
    s.start_ms = std::max(s.start_ms, from);
    s.end_ms = std::min(s.end_ms, to);
  }
  return spans;
}

}  // namespace tavrel::recording
