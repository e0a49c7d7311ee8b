// One viewer's WebRTC session on the hub, from the answer OpenSession
// returns until it closes: its peer connection, its video slots and their
// feeds, its "state" channels, a ticker, the ICE restarts and the close
// reason. Holders close it with CloseFor and drop it when Done fires. Its
// "frames:" data channels become slots too (frames_slot.h); its ticker
// runs the bandwidth control every 250 ms and the statistics and the
// slots' ticks every second.
//
// Talk (rtc_talk.cpp): the viewer's audio reaches the talk feature's sinks
// from audio m-lines added by renegotiation (Talk) and from "talk:"
// channels (TalkChannel); the feature sends camera sound back over the
// TalkLine either gives.
//
// Mosaic (rtc_mosaic.cpp): a hello with "mosaic2" learns whether the hub
// can send a grid of cameras as one H.264 track; a renegotiation adds that
// send-only track on a spare receive-only video m-line; "mosaic" requests
// put the session's mosaic viewer in the mosaic they plan.
//
// Locks, in this order: restart_mu_ (one renegotiation at a time), then
// mu_ (the session lock) and mosaic_mu_; mosaic_mu_, then the mosaic hub's
// lock, then a mosaic's. mu_ is never held while a slot's lock is taken or
// while calling into a Stream, the peer connection or a slot. A slot's
// locks come before mu_ (a slot publishes its state through Publish); a
// mosaic publishes through PublishMosaic with its own locks released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "live/bw_control.h"
#include "live/candidate_feed.h"
#include "live/frame_wire.h"
#include "live/mosaic_sub.h"
#include "live/rtc_answer.h"
#include "live/rtc_core.h"
#include "live/rtc_offer.h"
#include "live/session_stats.h"
#include "live/slot.h"
#include "live/slot_state.h"
#include "live/state_channel.h"
#include "live/state_request.h"
#include "live/stream_source.h"
#include "live/talk_channels.h"
#include "live/talk_line.h"
#include "live/talk_sinks.h"
#include "live/task_pool.h"
#include "live/view_filter.h"
#include "live/video_slot.h"
#include "webrtc/peer_connection.h"

namespace tavrel::live {

struct TrackRequest {
  std::string mid;        // a video m-line of the offer
  std::string did;        // camera id
  std::string quality;    // "sd" means SD; anything else "hd"
  std::string audio_mid;  // optional audio m-line served from the same camera
};

class FramesSlot;
class RtcSession;

// The server of a session's "api" data channels (at most two ever).
using ApiHook = std::function<void(std::shared_ptr<webrtc::DataChannel>, std::shared_ptr<RtcSession>)>;
// A recording's stream for a "playback:" id opened on `asking` and the
// camera it shows; throws when no such playback session exists for the
// asking session's viewer.
struct PlaybackStream {
  std::shared_ptr<Stream> stream;
  std::string did;
};
using PlaybackHook = std::function<PlaybackStream(const std::string& id, const RtcSession& asking)>;

// One slot's new camera and quality (Retarget).
struct SlotTarget {
  std::string slot, did, quality;
  std::optional<SlotView> view;
};

struct SessionOptions {
  std::vector<webrtc::IceServer> ice_servers;  // replace the engine's when not empty
  StreamSource source;                         // none: the session shows no camera
  std::vector<TrackRequest> tracks;            // at most 16
  std::function<std::function<void()>(const std::string& did)> watch;
  std::shared_ptr<void> tag;  // the holder's own token
  bool owner = false;
  std::shared_ptr<Stream> stream;  // serves every video m-line no request claims
  std::string id;                  // log id; "rtc_" + 12 hex digits when empty
  std::shared_ptr<const ViewFilter> filter;  // what a shared viewer may see; none for owners
  std::string viewer, via;         // for the logs
};

// Close reasons this subsystem records; holders pass their own to CloseFor
// ("shutdown", "bye", "cloud_lost", "restart_failed", "viewer_closed").
inline constexpr std::string_view kReasonClosed = "closed";
inline constexpr std::string_view kReasonPcClosed = "pc_closed";
inline constexpr std::string_view kReasonIceFailed = "ice_failed";
inline constexpr std::string_view kReasonIceDisconnected = "ice_disconnected";

// The mosaic track's sentinel: "mosaic" before a renegotiation added it.
inline constexpr Sentinel kErrNoMosaicTrack{"tavrel: no mosaic track on this connection: renegotiate first"};

// The mids of the SDP's receive-only video m-lines, in order; none when it
// does not parse.
std::vector<std::string> RecvVideoMids(std::string_view sdp);

class MosaicSub;

class RtcSession : public SlotHost, public MosaicSession, public std::enable_shared_from_this<RtcSession> {
 public:
  // A "disconnected" path is given this long to come back.
  static constexpr int64_t kDisconnectGraceMs = 30'000;
  static constexpr int64_t kTickMs = 250;
  static constexpr size_t kMaxStateChannels = 2;
  static constexpr size_t kMaxFramesSlots = 16;
  static constexpr size_t kMaxApiChannels = 2;

  ~RtcSession() override;

  // The complete answer of the opening.
  const std::string& answer() const { return answer_; }
  const std::string& log_id() const { return log_id_; }
  // Fires once, when the session is released.
  const base::Signal& Done() const { return done_; }
  void Close() { CloseFor(std::string(kReasonClosed)); }
  // Records the reason unless one is set, releases the session and closes
  // the peer connection. Any task, any number of times.
  void CloseFor(const std::string& reason);
  // The recorded reason once closed; empty while open.
  std::string CloseReason() const;
  bool Owner() const { return owner_; }
  const std::shared_ptr<void>& Tag() const { return tag_; }
  int Restarts() const { return restarts_.load(); }
  int Disconnects() const { return disconnects_.load(); }
  // ICE restart with a new offer of the same viewer: the new complete
  // answer. Throws BadRequest (offer checks, "restart offer of another DTLS
  // endpoint", "offer rejected"), Error(kErrSessionClosed), or the stack's
  // error (the session then keeps its old path).
  std::string Restart(std::string_view offer);
  // Points a slot at a camera and quality on a task of its own; of quick
  // repoints the last wins. False for an unknown slot or a closed session.
  bool Point(const std::string& slot, const std::string& did, const std::string& quality);
  // One state per slot, in creation order; none once released.
  std::vector<SlotState> Slots() const;
  // A "state" channel (at most 2); false when full or closed.
  bool AddStateChannel(std::shared_ptr<StateChannel> channel);
  // Sends one slot's state to the "state" channels.
  void Publish(const SlotState& state) override;
  // A slot by id (a track's mid or a frames channel's label); null when none.
  std::shared_ptr<Slot> SlotFor(const std::string& id) const;
  // Opens the camera's HD stream ahead of need and holds it 30 s, on a
  // task of its own. False for a bad camera id, no stream source, a camera
  // prewarmed within the last second or a 17th camera within it.
  bool Prewarm(const std::string& did);
  static constexpr size_t kMaxPrewarmCameras = 16;
  static constexpr int64_t kPrewarmGapMs = 1000;
  // The viewer's "hello" asked for replayed frames to be decode-only.
  void SetReplayDecodeOnly();
  // The viewer's playback report; false (ignored) above kMaxAppTiles tiles.
  bool NoteApp(const std::map<std::string, AppTileStats>& tiles);
  // Moves 1 to 32 slots to other cameras or qualities; every target is
  // checked before any slot changes. Throws BadRequest ("bad number of
  // slots", "no slot \"x\" on this connection", "bad camera or quality for
  // slot \"x\"", "slot \"x\" cannot show keyframes only") or
  // Error(kErrSessionClosed).
  void Retarget(std::vector<SlotTarget> targets);
  static constexpr size_t kMaxRetargets = 32;
  // The largest frame queue delay over the session's frames channels.
  base::Millis VideoDelay() const;
  // "Auto" slots in priority order: selected first, then taller tiles;
  // ties keep the order the slots were made in.
  std::vector<AutoEntry> AutoSlots() const;
  // One bandwidth control step; the once-a-second statistics (the report is
  // built only when a state channel wants "stats", the counters restart
  // either way). The ticker calls both; tests call them with their times.
  void Control(int64_t now_ms);
  void PublishStats();
  const BwControl& Bandwidth() const { return bw_; }

  // Talk over an audio m-line: renegotiates the session with the viewer's
  // new offer, whose m-line `mid` is audio the viewer sends ("a=sendrecv"
  // or "a=sendonly") in `codec` ("opus" or "pcma"). The answer carries that
  // codec alone; for "a=sendrecv" the line's track (id "audio", stream
  // "talk-<mid>") sends to the viewer, and a repeated Talk on the same mid
  // and codec reuses it. The viewer's audio goes to the sink of `mid`.
  // Runs alone with ICE restarts. Throws BadRequest (offer checks, "talk
  // offer of another DTLS endpoint", "tavrel: talk codec <codec>", "offer
  // rejected"), Error(kErrNoTalkLine), Error(kErrSessionClosed), or the
  // stack's error. Nothing changes when the offer is refused before it is
  // applied; after it was applied, a failure answers it on the session's
  // own (the viewer gets the error and no answer).
  struct TalkAnswer {
    std::string sdp;  // the complete answer
    TalkLine line;
  };
  TalkAnswer Talk(std::string_view offer, const std::string& mid, const std::string& codec);
  // Talk over the viewer's "talk:<id>" data channel, waiting up to 3 s (on
  // the engine's clock) for it to open. Throws TalkCodecError for a codec
  // other than "opus" or "pcma", Error(kErrNoTalkLine) at the time-out,
  // Error(kErrSessionClosed) when the session ends meanwhile.
  TalkLine TalkChannel(const std::string& id, const std::string& codec);
  // Sets where the viewer's audio of a line key (a mid or a talk id) goes;
  // an empty function removes the sink. Sinks are dropped with the session.
  void SetAudioSink(const std::string& key, AudioSink sink) { audio_->Set(key, std::move(sink)); }
  // Packets of the viewer's audio that arrived for a line key.
  uint64_t AudioReceived(const std::string& key) const { return audio_->Received(key); }
  static constexpr size_t kMaxTalkMessageBytes = 1500;

  // Whether a hello's features ask for the mosaic ("mosaic2") and the hub
  // has its encoder ready now.
  bool MosaicFeature(const std::vector<std::string>& features);
  // Renegotiates with the viewer's new offer; the first one with a
  // receive-only video m-line that no transceiver has yet adds the mosaic
  // track there (H.264 42e01f, id "mosaic", stream "tavrel", send-only).
  // Returns the complete answer. Throws BadRequest (offer checks, "offer of
  // another DTLS endpoint", "offer rejected"), Error(kErrSessionClosed), or
  // the stack's error after answering the offer on the session's own.
  std::string Renegotiate(std::string_view offer);
  // A "mosaic" request: no cells leaves the mosaic (state "off"); else the
  // cells the session may show are planned and joined. Throws
  // Error(kErrSessionClosed) once the session is released,
  // Error(kErrNoMosaicTrack), BadRequest ("bad camera in mosaic", the
  // planning text), or the hub's kErrNoH264Encoder / kErrTooManyMosaics.
  // May run long (camera look-ups): never on the network thread.
  void SetMosaic(int64_t w, int64_t h, const std::vector<MosaicCellRequest>& cells);
  // MosaicSession: to every "state" channel under topic and key "mosaic".
  void PublishMosaic(const std::string& json) override;
  // The session's mosaic viewer; none before the mosaic track.
  std::shared_ptr<MosaicSub> MosaicViewer() const;
  // Most "mosaic" and "renegotiate" requests waiting at once per session.
  static constexpr size_t kMaxMosaicRequests = 4;

  // The peer connection's state handler; tests script states through it.
  void OnConnectionState(webrtc::TransportState state);
  // The peer connection's data-channel handler, by label: "state",
  // "api" (to the engine's hook), "frames:" and "playback:" channels become
  // slots (at most 16 together, unique labels, ordered and reliable); any
  // "talk:<id>" channels carry talk audio (TalkChannel); any other label is
  // closed as it opens. Tests hand channels to it.
  void OnDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel);

  // SlotHost
  bool HasSource() const override { return static_cast<bool>(source_); }
  std::shared_ptr<Stream> Source(const std::string& did, const std::string& quality) override;
  std::function<void()> Watch(const std::string& did) override;

 private:
  friend class RtcEngine;
  RtcSession(std::shared_ptr<RtcCore> core, SessionOptions& options, std::shared_ptr<webrtc::PeerConnection> pc);

  // The event listener of the opening: candidate types into the current
  // feed, the end of gathering, and the release on "closed".
  void InstallHandlers();
  // A "state" channel: at most two per session, registered with the hub
  // when it opens; its messages are the viewer's requests.
  void OnStateChannel(const std::shared_ptr<webrtc::DataChannel>& channel);
  void OnStateMessage(const std::shared_ptr<QueuedStateChannel>& channel, std::span<const uint8_t> data, bool binary);
  // Runs a "mosaic" or "renegotiate" request in order behind the others,
  // at most kMaxMosaicRequests waiting; the result goes to `channel`.
  void QueueMosaicRequest(const std::shared_ptr<QueuedStateChannel>& channel, StateRequest request);
  static void OnMosaicFeedback(MosaicSub& sub, const webrtc::SenderFeedback& feedback, int64_t now_ms);
  // A new network path: the viewer's estimates are forgotten and its
  // mosaic's rate controller may double again.
  void MosaicPathChanged();
  // The session ends: its viewer leaves its mosaic for good.
  void LeaveMosaic();
  void AddFramesChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const FrameLabel& label);
  void AddPlaybackChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const std::string& id);
  void AddApiChannel(const std::shared_ptr<webrtc::DataChannel>& channel);
  // A "talk:" channel: refused (closed as it opens) for a bad id or beyond
  // eight at once; its binary messages of 1 to 1500 bytes go to the sink
  // of `id`.
  void OnTalkChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const std::string& id);
  // Answers the pending offer, ignoring errors, so that a failed talk
  // renegotiation leaves the connection stable.
  void Settle();
  static void CloseOnOpen(const std::shared_ptr<webrtc::DataChannel>& channel);
  // Registers a frames slot (or refuses it with the notice of `code`, or
  // "busy" when the label is taken or 16 exist) and points it at did when
  // the channel opens. `keep` lives as long as the channel's handlers.
  void ServeFramesSlot(const std::shared_ptr<webrtc::DataChannel>& channel, const std::shared_ptr<FramesSlot>& slot,
                       const std::string& did, const std::string& quality, std::string code, std::string message,
                       std::shared_ptr<void> keep);
  std::shared_ptr<FramesSlot> NewFramesSlot(const std::shared_ptr<webrtc::DataChannel>& channel,
                                            std::weak_ptr<SlotHost> host);
  std::optional<SctpFigures> Sctp() const;
  std::shared_ptr<CandidateFeed> NewFeed();
  void Release();
  void SetReason(std::string_view reason);
  void StartTicker();
  void Tick();
  void LogOpened();
  void LogClosed();

  const std::shared_ptr<RtcCore> core_;
  const std::shared_ptr<webrtc::PeerConnection> pc_;
  const StreamSource source_;
  const std::function<std::function<void()>(const std::string&)> watch_;
  const std::shared_ptr<void> tag_;
  const bool owner_;
  const std::shared_ptr<const ViewFilter> filter_;
  const std::string log_id_, viewer_, via_;
  std::string answer_;
  std::string fingerprint_;
  IceWait wait_;
  PublicCandidatesFn public_;
  ApiHook api_;             // copied from the engine at opening
  PlaybackHook playback_;   // copied from the engine at opening
  base::Signal done_;

  std::atomic<int> restarts_{0};
  std::atomic<int> disconnects_{0};
  std::atomic<uint64_t> ticks_{0};
  const std::shared_ptr<std::atomic<bool>> replay_decode_only_ = std::make_shared<std::atomic<bool>>(false);
  BwControl bw_;  // the ticker's alone

  std::mutex app_mu_;  // guards app_at_ms_ and app_bad_
  int64_t app_at_ms_ = 0;
  bool app_bad_ = false;

  std::mutex cands_mu_;  // guards cands_
  std::shared_ptr<CandidateFeed> cands_;

  std::mutex state_mu_;  // the state handler's own lock: guards disconnect_timer_
  std::optional<uint64_t> disconnect_timer_;

  TalkChannels talk_;
  const std::shared_ptr<AudioSinks> audio_ = std::make_shared<AudioSinks>();  // shared with the tracks' readers

  std::mutex restart_mu_;  // one renegotiation (restart, talk, mosaic) at a time

  mutable std::mutex mosaic_mu_;  // guards msub_ and its viewer's mosaic
  std::shared_ptr<MosaicSub> msub_;
  std::shared_ptr<SerialTasks> mosaic_tasks_;  // "mosaic" and "renegotiate" requests

  mutable std::mutex mu_;  // the session lock: guards everything below
  bool closed_ = false;
  int64_t opened_ms_ = 0;
  std::string reason_;
  std::string last_path_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  size_t frames_slots_ = 0;
  size_t api_channels_ = 0;  // every "api" channel the session ever got
  std::map<std::string, int64_t> prewarm_at_;  // camera id → last prewarm, for a second
  std::vector<std::string> order_;
  std::vector<std::shared_ptr<FanoutSink>> legacy_;  // the whole-offer view's tracks
  std::shared_ptr<VideoFanout> legacy_fanout_;
  std::vector<std::shared_ptr<StateChannel>> state_;
  std::optional<uint64_t> tick_timer_;
};

}  // namespace tavrel::live
