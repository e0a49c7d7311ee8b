#include "provider/mihome/miss/speaker_packer.h"

#include "codec/g711.h"
#include "provider/mihome/miss/models.h"
#include "provider/mihome/miss/opus_join.h"

namespace tavrel::provider::mihome::miss {
namespace {

// 40 ms a packet: 320 samples at 8000 Hz, two bytes each as PCM.
constexpr size_t kPcmPacket = 640;
constexpr size_t kAlawPacket = 320;

}  // namespace

void SpeakerPacker::Write(std::span<const uint8_t> audio, const Send& send) {
  if (out_ == kCodecOpus) {
    if (!two_frames_) {
      send(audio);
    } else if (half_) {
      const auto joined = JoinOpus(*half_, audio);
      half_.reset();
      send(joined);
    } else {
      half_.emplace(audio.begin(), audio.end());
    }
    return;
  }
  if (out_ == kCodecPcm16) {
    codec::AppendAlawAsPcm16Le(audio, buf_);
  } else {
    buf_.insert(buf_.end(), audio.begin(), audio.end());
  }
  const size_t packet = out_ == kCodecPcm16 ? kPcmPacket : kAlawPacket;
  if (buf_.size() > kMaxWaiting) {
    const size_t cut = (buf_.size() - kMaxWaiting + packet - 1) / packet * packet;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(std::min(cut, buf_.size())));
  }
  size_t sent = 0;
  struct Consume {
    std::vector<uint8_t>& buf;
    size_t& n;
    ~Consume() { buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)); }
  } consume{buf_, sent};
  while (buf_.size() - sent >= packet) {
    send(std::span(buf_).subspan(sent, packet));
    sent += packet;
  }
}

void SpeakerPacker::Flush() {
  buf_.clear();
  half_.reset();
}

}  // namespace tavrel::provider::mihome::miss
