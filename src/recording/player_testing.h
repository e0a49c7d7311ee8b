// Test helpers of the player: recordings of a real stream laid out as the
// ring and clip writers leave them (file and row), and a producer run whose
// sent packets are logged with the time they left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "live/connection.h"
#include "recording/manager.h"
#include "recording/player.h"
#include "recording/segment_testing.h"
#include "store/recording.h"

namespace tavrel::recording::testing {

// Samples of the recordings written here are 40 ms apart (3600 ticks), so
// their due times at every speed fall on whole milliseconds.
inline constexpr int64_t kSampleMs = 40;
inline constexpr uint32_t kSampleTicks = 3600;

// n samples of a real H.264 stream from wall_ms, a keyframe every gop
// samples, one fragment per group of pictures.
inline base::Bytes BuildVideo(int n, int gop, int64_t wall_ms) {
  static const Stream stream = StreamOf(codec::Codec::kH264, ReadAll(TAVREL_TESTDATA "/../../codec/testdata/small.h264"));
  MemoryFile file;
  Muxer mux(file, stream.track, wall_ms, 0);
  for (int i = 0; i < n; i += gop) {
    std::vector<Sample> samples;
    for (int j = i; j < std::min(n, i + gop); ++j) {
      Sample s = stream.samples[static_cast<size_t>(j) % stream.samples.size()];
      s.dur = kSampleTicks;
      s.key = j == i;
      samples.push_back(std::move(s));
    }
    mux.Write(wall_ms + i * kSampleMs, samples);
  }
  return file.bytes;
}

// A ring segment of the camera: its file under data and its row.
inline store::Segment PutSegment(store::Store& s, const std::filesystem::path& data, const std::string& did,
                                 const std::string& quality, int64_t start_ms, int n, int gop,
                                 const std::string& codec = "H264") {
  store::Segment seg{.did = did, .quality = quality, .start_ms = start_ms, .end_ms = start_ms + n * kSampleMs,
                     .path = "Recordings/" + did + "/" + quality + "_" + std::to_string(start_ms) + ".mp4",
                     .codec = codec};
  const base::Bytes bytes = BuildVideo(n, gop, start_ms);
  WriteFile(data / seg.path, bytes);
  seg.bytes = static_cast<int64_t>(bytes.size());
  seg.id = store::AddSegment(s, seg);
  return seg;
}

// A ready event clip of the camera (file path + ".mp4" and row).
inline store::EventClip PutClip(store::Store& s, const std::filesystem::path& data, const std::string& did,
                                const std::string& event_id, int64_t start_ms, int n, int gop) {
  store::EventClip c{.event_id = event_id, .did = did, .quality = "hd", .start_ms = start_ms,
                     .end_ms = start_ms + n * kSampleMs, .bytes = 1, .path = "Events/" + event_id + "/clip",
                     .codec = "H264"};
  WriteFile(data / (c.path + ".mp4"), BuildVideo(n, gop, start_ms));
  store::PutEventClip(s, c);
  return c;
}

struct SentPacket {
  uint32_t ts = 0;
  int64_t at_ms = 0;      // the player clock when it left
  base::Bytes payload;
  PlayerStatus status;    // the player's status as it left
};

// Runs one producer of the player with a receiver that logs every packet;
// Start's error (always "player closed") is kept.
class ProducerRun {
 public:
  ProducerRun(Player& p, base::Clock& clock) : producer_(p.Dial()) {
    const live::Media media = producer_->Medias().front();
    receiver_ = producer_->Track(media, media.codecs.front());
    receiver_->SetInput([this, &p, &clock](const live::Packet& packet) {
      SentPacket s{packet.timestamp, clock.NowMs(), base::Bytes(packet.payload.begin(), packet.payload.end()), p.Status()};
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(s));
      cv_.notify_all();
    });
    thread_ = std::thread([this] {
      try {
        producer_->Start();
      } catch (const std::exception& e) {
        std::lock_guard lock(mu_);
        error_ = e.what();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~ProducerRun() {
    producer_->Stop();
    thread_.join();
  }

  std::vector<SentPacket> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  // Start's error once it has returned (within the limit), else empty.
  std::string WaitEnded() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
    return ended_ ? error_ : "";
  }
  live::Producer& producer() { return *producer_; }

 private:
  std::shared_ptr<live::Producer> producer_;
  std::shared_ptr<live::Receiver> receiver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SentPacket> sent_;
  std::string error_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tavrel::recording::testing
