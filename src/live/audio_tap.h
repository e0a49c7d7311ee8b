// The audio tap: a consumer that hands each audio packet of the camera, with
// its codec, to one function (alarm listening uses it). The function runs in
// the tap's delivery thread; the payload is valid only during the call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/cancel.h"
#include "base/clock.h"
#include "live/connection.h"

namespace tavrel::live {

struct AudioPacket {
  std::string codec;  // lower-case, e.g. "pcma"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::span<const uint8_t> payload;
  int64_t received_ms = 0;
};

struct AudioCodec {
  std::string name;  // lower-case; empty before a track is bound
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
};

class AudioTap final : public Consumer, public ConnectionBase, public std::enable_shared_from_this<AudioTap> {
 public:
  explicit AudioTap(std::function<void(const AudioPacket&)> on_audio, base::Clock& clock = base::SystemClock());

  std::vector<Media> Medias() override { return medias(); }
  void AddTrack(const Media& media, const Codec& codec, const std::shared_ptr<Receiver>& receiver) override;
  // Fires Done (once) and stops the tap's senders.
  void Stop() override;

  AudioCodec Codec() const;
  // Fired when the tap is stopped, by its owner or by the stream.
  const base::Signal& Done() const { return stopped_; }

 private:
  std::function<void(const AudioPacket&)> on_audio_;
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards codec_
  AudioCodec codec_;
  base::Signal stopped_;
};

std::shared_ptr<AudioTap> NewAudioTap(std::function<void(const AudioPacket&)> on_audio);

}  // namespace tavrel::live
