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
#include "webrtc/local_track.h"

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

// Writes the clip to a track over and over at 30 frames a second, the way
// a camera delivers it, until destroyed.
class VideoFeeder {
 public:
  VideoFeeder(std::shared_ptr<LocalTrack> track, std::vector<std::vector<uint8_t>> units)
      : thread_([this, track, units = std::move(units)](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          uint32_t timestamp = 0;
          for (size_t i = 0; !stop.stop_requested() && !units.empty(); i = (i + 1) % units.size()) {
            track->WriteFrame(units[i], timestamp);
            timestamp += 3000;
            std::unique_lock lock(mu);
            cv.wait_for(lock, stop, std::chrono::milliseconds(33), [] { return false; });
          }
        }) {}

 private:
  std::jthread thread_;
};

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
