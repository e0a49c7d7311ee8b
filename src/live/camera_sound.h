// Camera sound: a consumer of a camera Stream that forwards the camera's
// own audio to a viewer over a talk line (talk_line.h) while a talk call
// runs. The talk feature builds one for a line that Sends, attaches it when
// the call starts and detaches it when the call ends.
//
// Each camera packet passes the filter (which may rewrite or drop its
// payload), then, for A-law, the re-pack into 1024-byte payloads (what the
// viewer's side expects; its own sequence numbers and timestamps from 0),
// then the gate, then the line; Packets counts what the line took.
//
// Ownership and threads: always held by a shared_ptr (the stream keeps it
// while attached). Packets arrive on the delivery thread of the sender of
// each bound camera track. Attach and Detach call into the stream: never
// call them under a lock that the stream's consumers may take (a session's
// lock). The lock of the sound guards its senders, stream and count only;
// senders are stopped outside it. Lock order: the stream's, then this one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "live/connection.h"
#include "live/talk_line.h"

namespace tavrel::webrtc {
class G711Packetizer;
}

namespace tavrel::live {

class Stream;

class CameraSound final : public Consumer, public std::enable_shared_from_this<CameraSound> {
 public:
  // A-law goes to the viewer in payloads of this many bytes (128 ms).
  static constexpr size_t kPcmaPayloadBytes = 1024;

  // False while camera sound must not reach the viewer (the viewer is
  // speaking, in a one-way call); none means always open. Called per packet
  // on a delivery thread: must be quick.
  using Gate = std::function<bool()>;
  // Rewrites one payload; nothing drops the packet. Called per packet on a
  // delivery thread.
  using Filter = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> payload)>;

  // Takes one camera audio codec: Opus at 48 kHz stereo when the line's
  // codec is "opus", A-law at 8 kHz otherwise (no transcoding here).
  CameraSound(TalkLine line, Gate gate = nullptr, Filter filter = nullptr);

  // Consumer: one send-only audio media of the line's codec.
  std::vector<Media> Medias() override { return {media_}; }
  // Starts a sender bound to the camera track of `receiver`. Never throws.
  void AddTrack(const Media& media, const Codec& codec, const std::shared_ptr<Receiver>& receiver) override;
  // Stops and forgets every sender; the sound can be bound again.
  void Stop() override;

  // Attaches the sound to the camera's stream (Stream::AddConsumer, which
  // may dial and wait): throws what AddConsumer throws, and then remembers
  // nothing (kErrCodecsNotMatched when the camera has no audio of the
  // line's codec).
  void Attach(const std::shared_ptr<Stream>& stream);
  // Detaches from the stream it was attached to, if any, and stops.
  void Detach();
  // Packets the line took (a packet skipped for a full channel counts).
  uint64_t Packets() const { return sent_.load(std::memory_order_relaxed); }

  const TalkLine& line() const { return line_; }

 private:
  // What leaves for one camera packet, after the filter: the re-pack for
  // A-law, the packet itself otherwise.
  void Forward(const Packet& packet, bool pcma, webrtc::G711Packetizer& repack, uint16_t& sequence);
  void Write(const webrtc::RtpView& packet);

  const TalkLine line_;
  const Gate gate_;
  const Filter filter_;
  const Media media_;
  std::atomic<uint64_t> sent_{0};

  std::mutex mu_;  // guards senders_ and stream_
  std::vector<std::shared_ptr<Sender>> senders_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace tavrel::live
