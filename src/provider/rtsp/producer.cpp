#include "provider/rtsp/producer.h"

namespace tavrel::provider::rtsp {
namespace {

std::vector<live::Media> MediasOf(const std::vector<SdpMedia>& described) {
  std::vector<live::Media> out;
  for (const SdpMedia& m : described) {
    const SdpCodec& c = m.codecs.front();  // the first codec is the one the camera sends
    live::Codec codec;
    codec.name = c.name;
    codec.clock_rate = c.clock_rate;
    codec.channels = c.channels;
    codec.payload_type = c.payload_type;
    codec.fmtp = c.fmtp;
    out.push_back(live::Media{m.kind, live::Direction::kRecvOnly, {codec}});
  }
  return out;
}

}  // namespace

std::shared_ptr<RtspProducer> RtspProducer::Open(const std::string& url, std::stop_token cancel,
                                                 ClientOptions options, std::chrono::milliseconds limit) {
  auto client = std::make_unique<Client>(url, std::move(options));
  std::vector<live::Media> medias;
  {
    std::stop_callback on_cancel(cancel, [&client] { client->Stop(); });
    client->SetDeadline(std::chrono::steady_clock::now() + limit);
    client->Connect();
    medias = MediasOf(client->Describe());
  }
  // SETUP and PLAY come later, when the stream starts the producer; the
  // stream's no-video watchdog bounds them.
  client->SetDeadline(std::chrono::steady_clock::time_point::max());
  auto p = std::shared_ptr<RtspProducer>(new RtspProducer(std::move(client), std::move(medias)));
  p->protocol = "rtsp";
  p->remote_addr = p->client_->RemoteAddress();
  return p;
}

RtspProducer::RtspProducer(std::unique_ptr<Client> client, std::vector<live::Media> medias)
    : ConnectionBase("rtsp", std::move(medias)), client_(std::move(client)), tracks_(this->medias().size()) {}

std::shared_ptr<live::Receiver> RtspProducer::Track(const live::Media& media, const live::Codec& codec) {
  auto [i, r] = FirstCodecReceiver(media, codec);
  if (r) {
    std::lock_guard lock(mu_);
    tracks_[i] = r;
  }
  return r;
}

void RtspProducer::Start() {
  std::vector<size_t> asked;
  std::vector<std::shared_ptr<live::Receiver>> tracks;
  {
    std::lock_guard lock(mu_);
    tracks = tracks_;
  }
  for (size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i]) asked.push_back(i);
  try {
    client_->Play(asked, [this, &tracks](size_t media, const RtpPacket& p) {
      CountReceived(p.payload.size());
      live::Packet packet;
      packet.marker = p.marker;
      packet.payload_type = p.payload_type;
      packet.sequence = p.sequence;
      packet.timestamp = p.timestamp;
      packet.payload = p.payload;  // valid during the call; the receiver copies what it queues
      tracks[media]->Input(packet);
    });
    client_->Run();
  } catch (const Error& e) {
    if (!e.Is(kErrStopped)) throw;
  }
}

}  // namespace tavrel::provider::rtsp
