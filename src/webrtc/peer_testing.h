// Test-only helpers of the peer-connection tests with real peers: H.264
// made by ffmpeg and fed to a track at its frame rate, and a collector of
// what a peer reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "testkit/process.h"
#include "webrtc/data_channel.h"
#include "webrtc/local_track.h"
#include "webrtc/rtp_packet.h"

namespace tavrel::webrtc::testing {

// Access units of an H.264 clip that ffmpeg encodes (constrained
// baseline, a keyframe every second), each in Annex B form.
inline std::vector<std::vector<uint8_t>> MakeH264(const std::filesystem::path& dir, int width, int height,
                                                  int frames) {
  auto file = dir / "clip.h264";
  auto r = testkit::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30",
                         "-frames:v", std::to_string(frames), "-c:v", "libx264", "-profile:v", "baseline",
                         "-pix_fmt", "yuv420p", "-g", "30", "-bf", "0", "-bsf:v", "h264_metadata=aud=insert",
                         "-f", "h264", "-y", file.string()});
  if (r.exit_code != 0) return {};
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each access unit begins with an access unit delimiter (type 9).
  std::vector<std::vector<uint8_t>> units;
  size_t start = std::string::npos;
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1f) == 9) {
      size_t at = i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
      if (start != std::string::npos) units.emplace_back(bytes.begin() + start, bytes.begin() + at);
      start = at;
    }
  }
  if (start != std::string::npos) units.emplace_back(bytes.begin() + start, bytes.end());
  return units;
}

// Writes frames to a track over and over at their pace, the way a camera
// delivers them, until destroyed: `period` apart, stamped `step` apart.
// With `as_rtp` each frame goes as the payload of one RTP packet made here
// (as a camera's packets are forwarded), else it is packetized.
class Feeder {
 public:
  Feeder(std::shared_ptr<LocalTrack> track, std::vector<std::vector<uint8_t>> frames, std::chrono::milliseconds period,
         uint32_t step, bool as_rtp = false)
      : thread_([track, frames = std::move(frames), period, step, as_rtp](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          uint32_t timestamp = 0;
          uint16_t sequence = 0;
          for (size_t i = 0; !stop.stop_requested() && !frames.empty(); i = (i + 1) % frames.size()) {
            if (as_rtp) {
              RtpHeader h{.payload_type = 96, .marker = false, .sequence = sequence++, .timestamp = timestamp};
              std::vector<uint8_t> packet(RtpHeaderSize(h) + frames[i].size());
              WriteRtp(h, frames[i], packet);
              track->WriteRtp(std::span<const uint8_t>(packet));
            } else {
              track->WriteFrame(frames[i], timestamp);
            }
            timestamp += step;
            std::unique_lock lock(mu);
            cv.wait_for(lock, stop, period, [] { return false; });
          }
        }) {}

 private:
  std::jthread thread_;
};

// Sends every message of the channel back as it came.
inline void ServeEcho(const std::shared_ptr<DataChannel>& channel) {
  std::weak_ptr<DataChannel> weak = channel;
  channel->OnMessage([weak](std::span<const uint8_t> data, bool binary) {
    auto c = weak.lock();
    if (!c) return;
    if (binary) {
      c->SendBinary(data);
    } else {
      c->SendText(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    }
  });
}

// Lines a peer reports, with waits that end as soon as the line is there.
class Reports {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // The first line that starts with `prefix`; the time-out is a hang guard.
  std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Every line so far, whole.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l.substr(0, 200) + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tavrel::webrtc::testing
