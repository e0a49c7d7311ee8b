#include "provider/mihome/miss/speaker.h"

#include "base/encoding.h"

#include "provider/mihome/miss/client.h"
#include "provider/mihome/miss/errors.h"
#include "provider/mihome/miss/models.h"

namespace tavrel::provider::mihome::miss {

Speaker::Speaker(std::shared_ptr<Client> client, std::string codec, uint32_t out)
    : client_(std::move(client)),
      codec_(std::move(codec)),
      packer_(out, out == kCodecOpus && client_->SpeakerCodec() == kCodecOpus) {}

void Speaker::Write(std::span<const uint8_t> audio) {
  std::lock_guard lock(mu_);
  if (closed_) throw Error(kErrSessionClosed);
  packer_.Write(audio, [this](std::span<const uint8_t> packet) {
    client_->WriteAudio(packer_.out(), packet);
    sent_ += packet.size();
    ++packets_;
  });
}

void Speaker::Flush() {
  std::lock_guard lock(mu_);
  packer_.Flush();
}

void Speaker::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  client_->WriteCommand(kStopSpeaker);
}

std::pair<std::unique_ptr<Speaker>, std::optional<Reply>> Client::OpenSpeaker(std::stop_token stop,
                                                                              const std::string& codec,
                                                                              const std::string& talk_codec,
                                                                              std::chrono::milliseconds timeout) {
  if (codec != "pcma" && codec != "opus") throw Error("miss: speaker codec " + ShownBody(base::AsBytes(codec)));
  uint32_t out = codec == "pcma" ? kCodecAlaw : kCodecOpus;
  if (talk_codec == "pcm" || SpeakerCodec() == kCodecPcm16) {
    if (codec != "pcma") throw Error(kErrPcmSpeaker);
    out = kCodecPcm16;
  }
  auto result = Exchange(std::move(stop), kStartSpeaker, {}, kSpeakerReply, timeout);
  if (result.error) std::rethrow_exception(result.error);
  if (result.reply) {
    const auto verdict = SpeakerAccepted(result.reply->body);
    if (verdict.decided && !verdict.accepted) throw Error(kErrSpeakerRefused);
  }
  return {std::make_unique<Speaker>(shared_from_this(), codec, out), std::move(result.reply)};
}

}  // namespace tavrel::provider::mihome::miss
