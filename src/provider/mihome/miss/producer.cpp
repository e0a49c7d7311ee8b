#include "provider/mihome/miss/producer.h"

#include "base/log.h"
#include "base/text.h"
#include "codec/nal.h"
#include "live/scrub.h"
#include "live/sender.h"
#include "provider/mihome/miss/errors.h"
#include "provider/mihome/miss/models.h"
#include "provider/mihome/miss/speaker_packer.h"

namespace tavrel::provider::mihome::miss {

std::shared_ptr<Producer> Producer::Dial(const std::string& url, const ClientOptions& options) {
  auto client = Client::New(url, options);
  return Open(std::move(client), ParseCameraUrl(url), options.stop);
}

std::shared_ptr<Producer> Producer::Open(std::shared_ptr<Client> client, const CameraUrl& url, std::stop_token stop) {
  try {
    // Closing the client ends a probe read that waits.
    std::stop_callback on_stop(stop, [&client] { client->Close(); });
    client->StartMedia(url.channel, url.subtype, url.audio);
    auto probe = Probe(*client, url.audio != "0");
    if (stop.stop_requested()) throw Error(kErrDialStopped);
    std::shared_ptr<Producer> p(new Producer(client, std::move(probe), url.did));
    return p;
  } catch (...) {
    client->Close();
    if (stop.stop_requested()) throw Error(kErrDialStopped);
    throw;
  }
}

Producer::Producer(std::shared_ptr<Client> client, ProbeResult probe, std::string camera)
    : ConnectionBase("xiaomi/miss", std::move(probe.medias)),
      client_(std::move(client)),
      camera_(std::move(camera)),
      pending_(std::move(probe.pending)) {
  protocol = client_->Protocol();
  remote_addr = client_->RemoteAddr();
  source = client_->Version();
}

std::shared_ptr<live::Receiver> Producer::Track(const live::Media& media, const live::Codec& codec) {
  // The receive-only medias come first, so the back channel's copy is never picked.
  auto r = FirstCodecReceiver(media, codec).second;
  if (r) (media.kind == "video" ? video_ : audio_).store(r);
  return r;
}

std::optional<RtpPacket> ToRtp(Packet p, uint32_t& audio_clock) {
  RtpPacket out;
  live::Packet& rtp = out.packet;
  rtp.sequence = static_cast<uint16_t>(p.sequence);
  rtp.marker = true;
  if (p.codec_id == kCodecH264 || p.codec_id == kCodecH265) {
    out.codec = p.codec_id == kCodecH264 ? "H264" : "H265";
    auto au = std::make_shared<base::Bytes>(codec::AnnexBToLengthPrefixed(p.payload));
    rtp.payload = *au;
    rtp.owner = std::move(au);
    rtp.timestamp = static_cast<uint32_t>(static_cast<uint64_t>(p.timestamp) * 90);
  } else if (p.codec_id == kCodecAlaw || p.codec_id == kCodecOpus) {
    out.codec = p.codec_id == kCodecAlaw ? "PCMA" : "OPUS";
    rtp.timestamp = audio_clock;
    // A-law is one byte a sample; an Opus packet is 20 ms at 48 kHz here.
    audio_clock += p.codec_id == kCodecAlaw ? static_cast<uint32_t>(p.payload.size()) : 1920;
    auto payload = std::make_shared<base::Bytes>(std::move(p.payload));
    rtp.payload = *payload;
    rtp.owner = std::move(payload);
  } else {
    return std::nullopt;  // codec ids of nothing the hub plays
  }
  return out;
}

void Producer::Deliver(Packet p) {
  CountReceived(p.payload.size());
  const bool video = p.codec_id == kCodecH264 || p.codec_id == kCodecH265;
  auto rtp = ToRtp(std::move(p), audio_ts_);
  if (!rtp) return;
  const auto to = (video ? video_ : audio_).load();
  if (!to || to->codec().name != rtp->codec) return;
  rtp->packet.payload_type = to->codec().payload_type;
  to->Input(rtp->packet);
}

void Producer::Start() {
  for (auto& p : pending_) Deliver(std::move(p));
  pending_.clear();
  pending_.shrink_to_fit();
  base::Clock& clock = client_->clock();
  for (;;) {
    Packet p;
    try {
      // The deadline bounds the transport's reads: a camera silent this
      // long ends the connection, and the stream dials again.
      client_->SetDeadline(clock.NowMs() + kMediaTimeout.count());
      p = client_->ReadPacket();
    } catch (const std::exception& e) {
      client_->Close();
      if (stop_.stop_requested()) {
        LogEnd("stopped");
        return;
      }
      LogEnd(live::Scrub(e.what()));
      throw;
    }
    Deliver(std::move(p));
  }
}

void Producer::LogEnd(const std::string& reason) const {
  log::Info("Mi Home camera session ended", {{"camera", camera_}, {"protocol", protocol}, {"reason", reason}});
}

void Producer::Stop() {
  std::call_once(stop_once_, [this] {
    stop_.request_stop();
    try {
      client_->SendCommandOnce(kStopMedia);
    } catch (const std::exception&) {
      // Ignored: the connection is closed right after either way.
    }
    StopSenders();
    client_->Close();
  });
}

std::string Producer::TalkCodec() const {
  if (client_->SpeakerCodec() == kCodecPcm16) return "pcm";
  for (const auto& m : medias()) {
    if (m.kind == "audio" && m.direction == live::Direction::kSendOnly) return base::Lower(m.codecs.front().name);
  }
  return "";
}

void Producer::AddTrack(const live::Media& media, const live::Codec& codec,
                        const std::shared_ptr<live::Receiver>& receiver) {
  client_->WriteCommand(kStartSpeaker);
  // The camera's answer is not awaited; its speaker takes a moment to open.
  if (!client_->clock().SleepFor(kSpeakerSettle, stop_.get_token())) throw Error(kErrSessionClosed);
  const std::string& name = receiver->codec().name;
  const uint32_t model_codec = client_->SpeakerCodec();
  std::shared_ptr<SpeakerPacker> packer;
  if (name == "OPUS") packer = std::make_shared<SpeakerPacker>(kCodecOpus, model_codec == kCodecOpus);
  if (name == "PCMA")
    packer = std::make_shared<SpeakerPacker>(model_codec == kCodecPcm16 ? kCodecPcm16 : kCodecAlaw, false);
  live::PacketHandler handler = [](const live::Packet&) {};  // other codecs: nothing reaches the camera
  if (packer) {
    handler = [self = weak_from_this(), packer](const live::Packet& p) {
      auto producer = self.lock();
      if (!producer) return;
      try {
        packer->Write(p.payload, [&](std::span<const uint8_t> packet) {
          producer->client_->WriteAudio(packer->out(), packet);
          producer->CountSent(packet.size());
        });
      } catch (const std::exception&) {
        // Not reported: talk goes on with the next packet.
      }
    };
  }
  auto sender = live::Sender::Start(media, codec, std::move(handler));
  receiver->AddChild(sender);
  AddSender(std::move(sender));
}

}  // namespace tavrel::provider::mihome::miss
