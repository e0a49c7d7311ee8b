// A legacy Xiaomi camera as a producer of the media graph: video as whole
// access units (length-prefixed) and one audio track, both found by probing
// the first frames, then fed from the frame loop of Start.
//
// Threading: Dial blocks (login, start commands, probe up to 15 s); Track
// before Start; Start blocks on the stream's task until Stop (from any
// thread, repeatable) or a failed read (thrown: the TUTK time-out after 5 s
// without a frame, or the connection's end).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "live/connection.h"
#include "xiaomi/legacy/client.h"

namespace tavrel::xiaomi::legacy {

// The probe must find both codecs within this; a camera without audio
// therefore never streams here.
inline constexpr std::chrono::milliseconds kProbeTimeout{15'000};
// Start ends when no frame arrives within this.
inline constexpr std::chrono::milliseconds kReadTimeout{5'000};

struct Probed {
  live::Codec video;
  live::Codec audio;
};

// Reads frames until a video and an audio codec are known (the frames read
// are not delivered). Throws the read error, the 15 s time-out included.
Probed Probe(Client& client);

class Producer final : public live::Producer, public live::ConnectionBase {
 public:
  // NewClient, StartMedia with the URL's "subtype", then Probe. A failure
  // after the connection exists closes it; the error is thrown unchanged.
  // Throws kErrBadUrl for a URL without a host.
  static std::shared_ptr<Producer> Dial(const std::string& url, base::Clock& clock = base::SystemClock());

  std::vector<live::Media> Medias() override { return medias(); }
  std::shared_ptr<live::Receiver> Track(const live::Media& media, const live::Codec& codec) override;
  // Its end is logged once at info ("Mi Home camera session ended") with
  // the camera's id and the reason: "stopped" or the scrubbed error.
  void Start() override;
  // Stops the camera's media (errors ignored) and closes the connection.
  void Stop() override;

  std::string_view Protocol() const { return "tutk+udp"; }

 private:
  Producer(std::unique_ptr<Client> client, std::vector<live::Media> medias, std::string camera);
  void LogEnd(const std::string& reason) const;

  std::unique_ptr<Client> client_;
  const std::string camera_;  // the camera's id, for the log
  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // guards tracks_
  std::vector<std::shared_ptr<live::Receiver>> tracks_;  // those asked for, in order
};

// The dial of the legacy path: Producer::Dial.
inline std::shared_ptr<Producer> Dial(const std::string& url, base::Clock& clock = base::SystemClock()) {
  return Producer::Dial(url, clock);
}

}  // namespace tavrel::xiaomi::legacy
