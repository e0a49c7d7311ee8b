// A scripted camera connection for tests (header only, linked by tests
// alone): its tracks are given as medias, tests push packets into them, and
// Start blocks until Stop or Fail.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/error.h"
#include "live/connection.h"

namespace tavrel::live::testing {

class TestProducer : public Producer, public ConnectionBase {
 public:
  explicit TestProducer(std::vector<Media> medias) : ConnectionBase("test", std::move(medias)) {}

  std::vector<Media> Medias() override { return medias(); }
  std::shared_ptr<Receiver> Track(const Media& media, const Codec& codec) override { return ReceiverFor(media, codec); }

  void Start() override {
    std::unique_lock lock(mu_);
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ended_; });
    if (!error_.empty()) throw Error(error_);
  }
  void Stop() override { End(""); }
  // Ends the connection with an error, as a lost camera would.
  void Fail(const std::string& error) { End(error); }

  void WaitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Pushes a packet into the first track of the given kind.
  void Push(const std::string& kind, const Packet& p) {
    for (const Media& m : medias())
      if (m.kind == kind) {
        Track(m, m.codecs.front())->Input(p);
        return;
      }
  }

 private:
  void End(const std::string& error) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    error_ = error;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool ended_ = false;
  std::string error_;
};

inline Codec VideoCodec(std::string name, std::string fmtp = "", uint8_t pt = 96) {
  Codec c = Codec::Named(std::move(name));
  c.clock_rate = 90000;
  c.payload_type = pt;
  c.fmtp = std::move(fmtp);
  return c;
}

inline Media RecvMedia(std::string kind, std::vector<Codec> codecs) {
  return Media{std::move(kind), Direction::kRecvOnly, std::move(codecs)};
}

}  // namespace tavrel::live::testing
