// The "talk:<id>" data channels of one session, and the callers waiting
// for one of them to open (RtcSession::TalkChannel). A later channel of
// the same id replaces the earlier one; a channel leaves when it closes.
//
// Bounded: at most kMaxChannels talk channels live at once per session
// (more are refused), and a waiter leaves at its time-out or when the
// session ends, so callers that gave up are not kept.
//
// Thread-safety: any thread. One lock guards the maps only: waiters are
// woken after it is released, and no other lock is taken under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "live/timer_queue.h"

namespace tavrel::webrtc {
class DataChannel;
}

namespace tavrel::live {

class TalkChannels {
 public:
  static constexpr size_t kMaxIdBytes = 32;
  static constexpr size_t kMaxChannels = 8;
  // How long TalkChannel waits for the viewer's channel.
  static constexpr int64_t kWaitMs = 3000;

  // A new talk channel of `id` was announced: false (the caller closes it
  // when it opens) for an empty id or one over kMaxIdBytes, when
  // kMaxChannels are live or after End. A true answer must be followed by
  // Closed for the same channel once it closes.
  bool Admit(const std::string& id);
  // The channel of `id` opened: it becomes the id's channel and every
  // caller waiting for the id is woken.
  void Opened(const std::string& id, std::shared_ptr<webrtc::DataChannel> channel);
  // An admitted channel closed: the id forgets it unless a later channel
  // replaced it.
  void Closed(const std::string& id, const webrtc::DataChannel* channel);
  // The open channel of `id`, waiting for it until `deadline_ms` on the
  // timers' clock. Throws Error(kErrNoTalkLine) at the deadline and
  // Error(kErrSessionClosed) once End was called.
  std::shared_ptr<webrtc::DataChannel> Wait(const std::string& id, TimerQueue& timers, int64_t deadline_ms);
  // The session ended: waiters fail, channels are forgotten, nothing more
  // is admitted.
  void End();

  // Callers waiting now, for tests.
  size_t waiting() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::shared_ptr<webrtc::DataChannel>> by_id_;
  std::map<std::string, std::vector<std::shared_ptr<base::Signal>>> wait_;
  size_t live_ = 0;  // admitted and not yet closed
  bool ended_ = false;
};

}  // namespace tavrel::live
