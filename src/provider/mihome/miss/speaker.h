// The camera's speaker, opened over the MISS session that the camera's
// stream already uses (Client::OpenSpeaker). It shares that client and
// never closes it.
//
// Threads: Write, Flush and Close are serialised; any thread may call them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "provider/mihome/miss/speaker_packer.h"
#include "provider/provider.h"

namespace tavrel::provider::mihome::miss {

class Client;

class Speaker final : public provider::Speaker {
 public:
  // `codec` is what Write takes ("pcma" or "opus"); `out` the speaker
  // packet codec id.
  Speaker(std::shared_ptr<Client> client, std::string codec, uint32_t out);

  // Cuts the audio into speaker packets and sends each whole one. Throws
  // kErrSessionClosed after Close, or the transport's error (what was not
  // sent stays waiting).
  void Write(std::span<const uint8_t> audio) override;
  // Drops audio waiting for a whole packet.
  void Flush() override;
  // Sends the stop-speaker command once and throws its send error; later
  // calls do nothing.
  void Close() override;
  std::string Codec() override { return codec_; }

  uint32_t out() const { return packer_.out(); }
  uint64_t sent() const { return sent_; }        // bytes handed to the camera
  uint64_t packets() const { return packets_; }  // speaker packets handed to the camera

 private:
  const std::shared_ptr<Client> client_;
  const std::string codec_;
  std::mutex mu_;  // guards packer_ and closed_
  SpeakerPacker packer_;
  bool closed_ = false;
  std::atomic<uint64_t> sent_{0}, packets_{0};
};

}  // namespace tavrel::provider::mihome::miss
