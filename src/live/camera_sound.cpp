#include "live/camera_sound.h"

#include "base/text.h"
#include "live/stream.h"
#include "webrtc/g711_packetizer.h"

namespace tavrel::live {
namespace {

Media LineMedia(const std::string& codec) {
  Codec c = Codec::Named(codec == "opus" ? "OPUS" : "PCMA");
  c.clock_rate = codec == "opus" ? 48000 : 8000;
  c.channels = codec == "opus" ? 2 : 0;
  return {"audio", Direction::kSendOnly, {c}};
}

}  // namespace

CameraSound::CameraSound(TalkLine line, Gate gate, Filter filter)
    : line_(std::move(line)), gate_(std::move(gate)), filter_(std::move(filter)), media_(LineMedia(line_.codec)) {}

void CameraSound::AddTrack(const Media& media, const Codec& codec, const std::shared_ptr<Receiver>& receiver) {
  const bool pcma = base::EqualFold(receiver->codec().name, "PCMA");
  // The re-pack's state belongs to this track's delivery thread alone.
  auto repack = std::make_shared<webrtc::G711Packetizer>(kPcmaPayloadBytes);
  auto sequence = std::make_shared<uint16_t>(0);
  std::weak_ptr<CameraSound> weak = weak_from_this();
  auto sender = Sender::Start(media, codec, [weak, pcma, repack, sequence](const Packet& p) {
    auto self = weak.lock();
    if (!self) return;
    if (!self->filter_) return self->Forward(p, pcma, *repack, *sequence);
    auto payload = self->filter_(p.payload);
    if (!payload) return;
    Packet rewritten = p;
    rewritten.payload = *payload;
    self->Forward(rewritten, pcma, *repack, *sequence);
  });
  receiver->AddChild(sender);
  std::lock_guard lock(mu_);
  senders_.push_back(std::move(sender));
}

void CameraSound::Forward(const Packet& packet, bool pcma, webrtc::G711Packetizer& repack, uint16_t& sequence) {
  webrtc::RtpView out;
  out.payload_type = packet.payload_type;
  if (!pcma) {
    out.marker = packet.marker;
    out.sequence = packet.sequence;
    out.timestamp = packet.timestamp;
    out.payload = packet.payload;
    return Write(out);
  }
  // Every whole 1024 bytes leaves, so what waits stays under 1024 bytes
  // whatever size the camera's packets have.
  repack.Push(packet.payload, [&](std::span<const uint8_t> payload, uint32_t timestamp) {
    out.marker = true;
    out.sequence = sequence++;
    out.timestamp = timestamp;
    out.payload = payload;
    Write(out);
  });
}

void CameraSound::Write(const webrtc::RtpView& packet) {
  if (gate_ && !gate_()) return;
  if (line_.WriteRtp(packet)) sent_.fetch_add(1, std::memory_order_relaxed);
}

void CameraSound::Stop() {
  std::vector<std::shared_ptr<Sender>> senders;
  {
    std::lock_guard lock(mu_);
    senders.swap(senders_);
  }
  for (const auto& s : senders) s->Stop();
}

void CameraSound::Attach(const std::shared_ptr<Stream>& stream) {
  stream->AddConsumer(shared_from_this());
  std::lock_guard lock(mu_);
  stream_ = stream;
}

void CameraSound::Detach() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    stream.swap(stream_);
  }
  if (stream) stream->RemoveConsumer(shared_from_this());
  Stop();
}

}  // namespace tavrel::live
