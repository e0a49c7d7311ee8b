// A MISS camera connection as a producer of the media graph: Dial logs in,
// starts the camera's media and probes its codecs; Start replays the probed
// packets and then hands every packet to its track's receiver (H.264 and
// H.265 as whole length-prefixed access units, A-law and Opus as RTP
// packets) until the camera goes quiet for 10 s or the connection fails.
// The back channel (AddTrack) carries a consumer's audio to the camera's
// speaker.
//
// Threads: Start runs on the stream's task and is the only media reader;
// Stop, Track, AddTrack and the control view may come from any thread.
// Ownership: the producer owns the MISS client; Stop, or Start ending on an
// error, closes it. Speakers opened on the client share it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "live/connection.h"
#include "provider/mihome/miss/client.h"
#include "provider/mihome/miss/packet.h"
#include "provider/mihome/miss/probe.h"

namespace tavrel::provider::mihome::miss {

// What the Mi Home provider asks a producer for before it moves the motor
// or opens the speaker (found with dynamic_pointer_cast).
class ControlView {
 public:
  virtual ~ControlView() = default;
  virtual std::shared_ptr<Client> client() const = 0;
  // "pcm", "pcma", "opus" or empty.
  virtual std::string TalkCodec() const = 0;
};

// A media packet as the graph carries it, and the codec name of its track.
struct RtpPacket {
  std::string_view codec;  // "H264", "H265", "PCMA" or "OPUS"
  live::Packet packet;     // owns its payload; payload_type left to the track
};
// H.264/H.265 as one whole unit in 4-byte length form at 90 kHz (the
// packet's milliseconds times 90, kept to 32 bits); A-law and Opus with the
// running audio clock, which grows by the payload length (A-law) or 1920
// (Opus). The RTP sequence is the low 16 bits of the packet's. nullopt for
// other codec ids.
std::optional<RtpPacket> ToRtp(Packet p, uint32_t& audio_clock);

// Without a media packet for this long, Start ends.
inline constexpr std::chrono::milliseconds kMediaTimeout{10'000};
// The back channel waits this long after asking the camera for its speaker.
inline constexpr std::chrono::milliseconds kSpeakerSettle{1'000};

class Producer final : public live::Producer,
                       public live::ConnectionBase,
                       public ControlView,
                       public std::enable_shared_from_this<Producer> {
 public:
  // Client::New, the media start (channel, subtype and audio of the URL),
  // then the probe (audio wanted unless audio is "0"). Throws what those
  // throw; the client is closed on every failure. options.stop ends a dial
  // in progress (kErrDialStopped).
  static std::shared_ptr<Producer> Dial(const std::string& url, const ClientOptions& options = {});
  // The same over a client already logged in (tests).
  static std::shared_ptr<Producer> Open(std::shared_ptr<Client> client, const CameraUrl& url,
                                        std::stop_token stop = {});

  std::vector<live::Media> Medias() override { return medias(); }
  std::shared_ptr<live::Receiver> Track(const live::Media& media, const live::Codec& codec) override;
  // Returns when Stop was called; throws the read error that ended it
  // otherwise (the client is then closed). Its end is logged once at info
  // ("Mi Home camera session ended") with the camera's id and the reason:
  // "stopped" or the scrubbed error.
  void Start() override;
  // Sends stop-media once (its result ignored: a dead camera must not hold
  // the caller), stops the back-channel senders and closes the client.
  void Stop() override;

  // Back channel: asks the camera for its speaker (throws the send error),
  // waits kSpeakerSettle (cut short by Stop), then sends the receiver's
  // packets to the camera as speaker packets. Send errors are not reported.
  void AddTrack(const live::Media& media, const live::Codec& codec, const std::shared_ptr<live::Receiver>& receiver);

  std::shared_ptr<Client> client() const override { return client_; }
  std::string TalkCodec() const override;

 private:
  Producer(std::shared_ptr<Client> client, ProbeResult probe, std::string camera);
  void Deliver(Packet p);
  void LogEnd(const std::string& reason) const;

  const std::shared_ptr<Client> client_;
  const std::string camera_;     // the camera's id, for the log
  std::vector<Packet> pending_;  // Start's alone
  uint32_t audio_ts_ = 0;        // Start's alone: the running audio clock
  std::atomic<std::shared_ptr<live::Receiver>> video_, audio_;
  std::stop_source stop_;
  std::once_flag stop_once_;
};

}  // namespace tavrel::provider::mihome::miss
