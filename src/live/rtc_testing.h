// Test helpers for live sessions (header only, linked by tests alone): a
// scripted camera whose stream plays the access units of a small H.264
// file, the session side of a slot, and a state channel that records what
// sessions publish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "codec/test_streams.h"
#include "live/rtc_engine.h"
#include "live/state_channel.h"
#include "live/video_slot.h"
#include "live/rtc_errors.h"
#include "live/stream.h"
#include "live/test_helpers.h"
#include "webrtc/loopback_testing.h"
#include "webrtc/transport_testing.h"

namespace tavrel::live::testing {

// testdata/cam_<size>.h264: six frames of 10 fps test picture, an IDR every
// third frame, baseline profile.
inline std::vector<uint8_t> ReadCameraFile(const std::string& size) {
  return codec::testing::ReadFile(std::string(TAVREL_TESTDATA) + "/cam_" + size + ".h264");
}

inline Codec Pcma() {
  Codec c = Codec::Named("PCMA");
  c.clock_rate = 8000;
  c.channels = 1;
  c.payload_type = 8;
  return c;
}

// A camera stream that plays a file's access units, each with 100 ms of
// A-law sound, when told.
class FakeCamera {
 public:
  explicit FakeCamera(const std::string& size, base::Clock& clock = base::SystemClock())
      : bytes_(ReadCameraFile(size)), aus_(codec::testing::AccessUnits(codec::Codec::kH264, bytes_)) {
    stream = Stream::New(
        [this](std::stop_token) {
          auto p = std::make_shared<TestProducer>(std::vector<Media>{
              RecvMedia("video", {VideoCodec("H264", "", Codec::kWholeAccessUnits)}), RecvMedia("audio", {Pcma()})});
          std::lock_guard lock(mu_);
          producer_ = p;
          ++dials_;
          cv_.notify_all();
          return p;
        },
        {}, clock);
  }
  ~FakeCamera() { stream->Close(); }

  // Pushes access units [from, from + n) of the file (wrapping), one frame
  // 90 kHz / 10 apart, into the current connection; nothing without one.
  void Play(size_t from, size_t n) {
    std::shared_ptr<TestProducer> p;
    {
      std::lock_guard lock(mu_);
      p = producer_;
    }
    if (!p) return;
    for (size_t i = from; i < from + n; ++i) {
      const auto& au = aus_[i % aus_.size()];
      p->Push("video", OwnedPacket(codec::testing::LengthPrefixed(au), static_cast<uint32_t>(i * 9000)));
      // 100 ms of A-law silence with each frame.
      p->Push("audio", OwnedPacket(std::vector<uint8_t>(800, 0xd5), static_cast<uint32_t>(i * 800)));
    }
  }
  std::shared_ptr<TestProducer> WaitProducer() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return producer_ != nullptr; });
    return producer_;
  }
  size_t frames() const { return aus_.size(); }
  int dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

  std::shared_ptr<Stream> stream;

 private:
  std::vector<uint8_t> bytes_;
  std::vector<codec::testing::AccessUnit> aus_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<TestProducer> producer_;
  int dials_ = 0;
};

// Plays each camera a frame every 100 ms (10 a second) until stopped.
inline std::jthread PlayAtTenFps(std::vector<FakeCamera*> cameras) {
  return std::jthread([cameras = std::move(cameras)](std::stop_token stop) {
    for (size_t i = 0; !stop.stop_requested(); ++i) {
      for (auto* c : cameras) c->Play(i, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

// The session side of a slot: cameras by id, the states it publishes.
class FakeSlotHost : public SlotHost {
 public:
  bool HasSource() const override { return has_source; }
  std::shared_ptr<Stream> Source(const std::string& did, const std::string& quality) override {
    {
      std::lock_guard lock(mu);
      asked.push_back(did + "/" + quality);
    }
    if (gate && (gate_did.empty() || gate_did == did)) gate->wait();
    if (fail) std::rethrow_exception(fail);
    if (auto s = streams.find(did + "/" + quality); s != streams.end()) return s->second;
    auto it = cameras.find(did);
    if (it == cameras.end()) throw StreamError(std::string(kCodeCameraNotFound), "no such camera, or not enabled");
    return it->second->stream;
  }
  std::function<void()> Watch(const std::string& did) override {
    std::lock_guard lock(mu);
    watching.push_back(did);
    return [this, did] {
      std::lock_guard lock(mu);
      unwatched.push_back(did);
    };
  }
  void Publish(const SlotState& s) override {
    std::lock_guard lock(mu);
    published.push_back(s);
  }
  SlotState Last() {
    std::lock_guard lock(mu);
    return published.empty() ? SlotState{} : published.back();
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }

  bool has_source = true;
  std::map<std::string, FakeCamera*> cameras;                 // by camera id
  std::map<std::string, std::shared_ptr<Stream>> streams;     // by "<id>/<quality>", before cameras
  std::exception_ptr fail;
  std::shared_future<void>* gate = nullptr;  // holds Source until set
  std::string gate_did;                       // ... for this camera only; every one when empty
  std::mutex mu;
  std::vector<std::string> asked, watching, unwatched;
  std::vector<SlotState> published;
};

// Records the newest entry per topic and key.
class RecordingStateChannel : public StateChannel {
 public:
  void Keyed(std::string_view topic, std::string_view key, std::string json) override {
    std::lock_guard lock(mu_);
    std::string k = std::string(topic) + "/" + std::string(key);
    entries_[k] = std::move(json);
    ++counts_[k];
    ++count_;
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  bool Wants(std::string_view topic) const override {
    std::lock_guard lock(mu_);
    return topics_.contains(std::string(topic));
  }
  void Subscribe(const std::string& topic) {
    std::lock_guard lock(mu_);
    topics_.insert(topic);
  }
  // How many entries of a topic and key came in so far.
  int Count(const std::string& topic_key) {
    std::lock_guard lock(mu_);
    return counts_[topic_key];
  }
  std::string Entry(const std::string& topic_key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(topic_key);
    return it == entries_.end() ? "" : it->second;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> entries_;
  std::map<std::string, int> counts_;
  std::set<std::string> topics_;
  int count_ = 0;
  bool closed_ = false;
};

// An engine on 127.0.0.1 with a free media port whose sessions run on
// `clock`; the transport's own timers keep the system clock, so a silent
// test viewer is not ended by ICE consent while the test steps `clock`.
inline RtcOptions LoopbackRtcOptions(base::Clock& clock) {
  RtcOptions o;
  o.listen = "";
  o.clock = &clock;
  o.port_clock = &base::SystemClock();
  o.addresses = webrtc::testing::LoopbackAddresses;
  return o;
}

// An engine serving the hub's address of `hosts`, its sockets made inside
// the hub's namespace.
inline std::unique_ptr<RtcEngine> HubEngine(webrtc::testing::TwoHosts& hosts) {
  std::unique_ptr<RtcEngine> engine;
  hosts.hub.Call([&] {
    RtcOptions o;
    o.listen = "";
    auto address = *webrtc::TransportAddress::Parse(webrtc::testing::TwoHosts::kHubAddress, 0);
    o.addresses = [address] { return std::vector<webrtc::TransportAddress>{address}; };
    engine = std::make_unique<RtcEngine>(o);
  });
  return engine;
}

// What a call threw: the text, and whether it is a bad session request.
inline std::string Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return std::string(e.Is(kErrBadRequest) ? "bad request: " : "") + e.what();
  }
  return "no error";
}

// Polls `done` every few milliseconds for at most `limit`.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavrel::live::testing
