// A camera connection over RTSP as a producer of the media graph: the
// medias of its DESCRIBE (each cut to its first codec), RTP packets of the
// tracks asked for handed to their receivers, SETUP and PLAY when started.
//
// Threading: Track before Start; Start blocks on the stream's task until
// Stop (from any thread) or a lost connection (thrown).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "live/connection.h"
#include "provider/rtsp/client.h"

namespace tavrel::provider::rtsp {

class RtspProducer final : public live::Producer, public live::ConnectionBase {
 public:
  // Bound of a whole Open: a camera that answers a byte at a time cannot
  // hold a stream's dial longer.
  static constexpr std::chrono::milliseconds kOpenTimeout{20'000};

  // Connects and sends DESCRIBE, together within `limit`; throws the
  // client's error ("rtsp: <step> host:port: timeout" when the time ran
  // out), or kErrStopped when `cancel` is stopped meanwhile. `url` may carry
  // credentials; they never reach the descriptive fields.
  static std::shared_ptr<RtspProducer> Open(const std::string& url, std::stop_token cancel = {},
                                            ClientOptions options = {},
                                            std::chrono::milliseconds limit = kOpenTimeout);

  std::vector<live::Media> Medias() override { return medias(); }
  std::shared_ptr<live::Receiver> Track(const live::Media& media, const live::Codec& codec) override;
  void Start() override;
  void Stop() override { client_->Stop(); }

 private:
  RtspProducer(std::unique_ptr<Client> client, std::vector<live::Media> medias);

  std::unique_ptr<Client> client_;
  std::mutex mu_;  // guards tracks_
  std::vector<std::shared_ptr<live::Receiver>> tracks_;  // per media; null when not asked for
};

}  // namespace tavrel::provider::rtsp
