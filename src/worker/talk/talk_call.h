// One two-way talk call: a viewer's voice from one of its live sessions to
// the camera's speaker, and the camera's sound back to the viewer through
// the call's gate (and, in automatic duplex, the duplex filter).
//
// Voice arrives on the media port's one network thread, shared by every
// viewer: FromApp never waits on a speaker. It hands the packets to a
// bounded queue (about one second; the oldest go first) that the call's
// writer task empties into the speaker. While the speaker is shut (open
// mute) or being reopened, at most 50 packets are held and written in
// order after the reopen; a reopen that ends after the call closes what it
// opened.
//
// Locks: spk_ (speaker and holding, held across speaker calls) before mu_
// (flags and counters) before the duplex lock. End acts once; the table's
// side of ending (the talk table, publishing) is the owner's, told through
// the end hook.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json_fwd.h"
#include "live/rtc_session.h"
#include "live/talk_line.h"
#include "provider/provider.h"
#include "webrtc/rtp_audio_depacketizer.h"
#include "worker/shares/grantview.h"
#include "worker/talk/duplex_call.h"

namespace tavrel::live {
class CameraSound;
class TimerQueue;
}

namespace tavrel::worker {

// What a call needs of the live session that carries it.
class TalkSession {
 public:
  virtual ~TalkSession() = default;
  virtual const base::Signal& Done() const = 0;
  virtual void SetAudioSink(const std::string& mid, live::AudioSink sink) = 0;
  virtual live::RtcSession::TalkAnswer Talk(std::string_view offer, const std::string& mid,
                                            const std::string& codec) = 0;
  virtual live::TalkLine TalkChannel(const std::string& mid, const std::string& codec) = 0;
};

std::shared_ptr<TalkSession> RtcTalkSession(std::shared_ptr<live::RtcSession> session);

// Opens the camera's speaker; must end soon after stop is requested.
using TalkSpeakerOpen = std::function<std::unique_ptr<provider::Speaker>(std::stop_token)>;

// Opens the speaker within 4 s on the clock. A speaker that comes after
// the time-out is closed and the opening fails ("the speaker did not open
// in time"). Throws what open throws.
std::unique_ptr<provider::Speaker> OpenSpeakerBounded(base::Clock& clock, live::TimerQueue& timers,
                                                      const TalkSpeakerOpen& open);

struct TalkCallSpec {
  std::string id = {}, did = {}, mode = {}, codec = {}, mid = {};  // mode "full" or "half", codec "opus" or "pcma"
  bool owner = false;
  std::shared_ptr<const GrantView> viewer = {};  // none for the owner
  std::string account_id = {};                   // the viewer's grant account
  bool talking = false;
  bool channel = false;  // voice comes as bare payloads on a talk channel
  bool duplex = false;   // automatic duplex
  std::optional<DuplexInfo> last = {};  // the camera's remembered duplex state
};

class TalkCall;

struct TalkCallEnv {
  base::Clock* clock = nullptr;
  live::TimerQueue* timers = nullptr;
  // Starts a task (the worker's group); a task must end with its token.
  std::function<void(std::function<void(std::stop_token)>)> start;
  // The call ended by itself ("idle", "session_closed"): the owner ends it.
  std::function<void(const std::shared_ptr<TalkCall>&, const std::string& reason)> end;
  // A confirmed duplex change, after the speaker was dealt with.
  std::function<void(const std::shared_ptr<TalkCall>&, const DuplexInfo&)> duplex_changed;
};

class TalkCall : public std::enable_shared_from_this<TalkCall> {
 public:
  static constexpr size_t kMaxHeld = 50;
  static constexpr size_t kMaxQueued = 50;  // about 1 s of 20 ms packets
  static constexpr int64_t kIdleMs = 60'000;

  // The call's timers hold it weakly: one that fires after the call is
  // gone does nothing.
  static std::shared_ptr<TalkCall> New(TalkCallSpec spec, std::shared_ptr<TalkSession> session, TalkCallEnv env);

  const TalkCallSpec& spec() const { return spec_; }
  TalkSession& session() { return *session_; }
  int64_t since_ms() const { return since_ms_; }

  // The call's JSON; "by" names the viewer's account only with reveal.
  json::Json Json(bool reveal_account);
  // {"kind": "owner", "name": "owner"} or {"kind": "shared"[, "account_id"]}.
  json::Json By(bool reveal_account) const;

  // The session's audio sink: one packet of the viewer's voice.
  void FromApp(const webrtc::RtpView& packet);
  // The camera sound's gate and, in automatic duplex, its filter.
  bool Gate();
  std::optional<std::vector<uint8_t>> FromCamera(std::span<const uint8_t> payload);

  // The camera side is open: the call goes live. Starts the writer and
  // the watch (idle 60 s on the clock, the session's end); in automatic
  // duplex with a remembered open mute, closes the speaker at once.
  // False (and the camera side closed) when the call ended meanwhile.
  bool Begin(std::unique_ptr<provider::Speaker> speaker, std::shared_ptr<live::CameraSound> sound,
             TalkSpeakerOpen reopen);
  // Keeps the call alive; with talking, sets the flag. True when it
  // changed; a change to false drops what the speaker buffered.
  bool Update(std::optional<bool> talking);
  // Marks the call ended with reason; false when it had ended already.
  // Then removes the audio sink, detaches the sound and closes the
  // speaker for good (the caller does this once, after a true).
  bool MarkEnded(const std::string& reason);
  void Teardown();
  bool Ended();
  std::string Reason();

  // Applies a duplex change to the speaker (on a task of its own).
  void ApplyDuplex(const DuplexInfo& info);
  // No camera sound will come (automatic duplex).
  void NoSound();

  // For tests: packets held now, and packets queued for the writer.
  size_t Held();
  size_t Queued();

 private:
  struct Item {
    std::vector<base::Bytes> packets;
    bool close = false, reopen = false;
  };

  TalkCall(TalkCallSpec spec, std::shared_ptr<TalkSession> session, TalkCallEnv env);
  int64_t Now() const;  // elapsed nanoseconds of the call
  void Enqueue(Item item);
  void WriterLoop(std::stop_token stop);
  void WatchSession(std::stop_token stop);
  void ArmIdle();
  void ToSpeaker(Item& item);
  void WriteLocked(const base::Bytes& packet);
  void ReopenLocked();
  void Reopen();

  const TalkCallSpec spec_;
  const std::shared_ptr<TalkSession> session_;
  const TalkCallEnv env_;
  const int64_t since_ms_;
  const int64_t t0_ms_;
  std::unique_ptr<DuplexCall> dx_;
  std::optional<webrtc::AudioDepacketizer> depack_;  // only touched on the voice thread

  std::mutex spk_;  // guards the fields down to held_
  std::unique_ptr<provider::Speaker> speaker_;
  std::shared_ptr<live::CameraSound> sound_;
  TalkSpeakerOpen reopen_;
  bool shut_ = false;
  bool reopening_ = false;
  std::deque<base::Bytes> held_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable_any cv_;  // the writer's wake-up
  bool live_ = false;
  bool talking_;
  int64_t last_seen_ms_;
  std::string ended_;
  uint64_t to_camera_ = 0;
  std::deque<Item> queue_;
  uint64_t idle_timer_ = 0;
  std::stop_source stop_;  // requested when the call ends
};

}  // namespace tavrel::worker
