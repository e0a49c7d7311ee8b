#include "xiaomi/legacy/producer.h"

#include <algorithm>

#include "base/log.h"
#include "codec/nal.h"
#include "live/clock90k.h"
#include "live/scrub.h"
#include "tutk/errors.h"
#include "xiaomi/legacy/camera_url.h"
#include "xiaomi/legacy/codecs.h"

namespace tavrel::xiaomi::legacy {

Probed Probe(Client& client) {
  client.SetDeadline(client.clock().NowMs() + kProbeTimeout.count());
  std::optional<live::Codec> video, audio;
  while (!video || !audio) {
    const tutk::Frame f = client.ReadPacket();
    if (f.header.empty()) continue;
    const uint8_t codec = f.header[0];
    switch (KindOf(codec)) {
      case MediaKind::kAudio:
        if (!audio) audio = AudioCodecOf(codec, f.payload);
        break;
      case MediaKind::kVideo:
        if (!video) video = VideoCodecOf(codec, codec::AnnexBToLengthPrefixed(f.payload));
        break;
      case MediaKind::kNone:
        break;
    }
  }
  return {std::move(*video), std::move(*audio)};
}

std::shared_ptr<Producer> Producer::Dial(const std::string& url, base::Clock& clock) {
  const CameraUrl parsed = ParseCameraUrl(url);
  auto client = Client::New(parsed, clock);
  Probed probed;
  try {
    client->StartMedia(parsed.subtype);
    probed = Probe(*client);
  } catch (...) {
    client->Close();
    throw;
  }
  std::vector<live::Media> medias{{"video", live::Direction::kRecvOnly, {probed.video}},
                                  {"audio", live::Direction::kRecvOnly, {probed.audio}}};
  auto p = std::shared_ptr<Producer>(new Producer(std::move(client), std::move(medias), parsed.did));
  p->protocol = std::string(p->Protocol());
  p->remote_addr = p->client_->RemoteAddr();
  p->source = p->client_->Version();  // the user agent of status pages
  return p;
}

Producer::Producer(std::unique_ptr<Client> client, std::vector<live::Media> medias, std::string camera)
    : ConnectionBase("xiaomi/legacy", std::move(medias)), client_(std::move(client)), camera_(std::move(camera)) {}

void Producer::LogEnd(const std::string& reason) const {
  log::Info("Mi Home camera session ended", {{"camera", camera_}, {"protocol", protocol}, {"reason", reason}});
}

std::shared_ptr<live::Receiver> Producer::Track(const live::Media& media, const live::Codec& codec) {
  auto [i, r] = FirstCodecReceiver(media, codec);
  if (r) {
    std::lock_guard lock(mu_);
    if (std::find(tracks_.begin(), tracks_.end(), r) == tracks_.end()) tracks_.push_back(r);
  }
  return r;
}

void Producer::Start() {
  std::vector<std::shared_ptr<live::Receiver>> tracks;
  {
    std::lock_guard lock(mu_);
    tracks = tracks_;
  }
  PacketMaker maker;
  try {
    for (;;) {
      client_->SetDeadline(client_->clock().NowMs() + kReadTimeout.count());
      tutk::Frame f = client_->ReadPacket();
      CountReceived(f.payload.size());
      if (f.header.empty()) continue;
      auto out = maker.Make(f.header[0], std::move(f.payload), live::Now90k(client_->clock()));
      if (!out) continue;
      for (const auto& t : tracks) {
        if (t->codec().name == out->codec_name) {
          t->Input(out->packet);
          break;
        }
      }
    }
  } catch (const Error& e) {
    if (stopped_ && e.Is(tutk::kErrClosed)) {
      LogEnd("stopped");
      return;
    }
    LogEnd(live::Scrub(e.what()));
    throw;
  } catch (const std::exception& e) {
    LogEnd(live::Scrub(e.what()));
    throw;
  }
}

void Producer::Stop() {
  if (stopped_.exchange(true)) return;
  try {
    client_->StopMedia();
  } catch (const Error&) {
    // The camera may be gone already; closing is what matters.
  }
  client_->Close();
}

}  // namespace tavrel::xiaomi::legacy
