#include "live/mosaic_encoder_probe.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/process.h"
#include "live/mosaic_encoder.h"
#include "vision/decode/listed_encoders.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

struct Probe {
  std::once_flag once;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string enc;
};

// What the test encode receives, as its callbacks hand it over.
struct TestSink {
  struct Unit {
    int64_t index;
    bool key;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Unit> units;  // 8 at most: the callback waits
  std::optional<std::optional<Error>> exit;
  bool closed = false;  // the test is over: the callback stops waiting
};

// Lets a waiting unit callback go once the test encode is over.
struct CloseSink {
  std::shared_ptr<TestSink> sink;
  ~CloseSink() {
    std::lock_guard lock(sink->mu);
    sink->closed = true;
    sink->cv.notify_all();
  }
};

}  // namespace

std::vector<std::string> MosaicEncoderCandidates() {
  std::vector<std::string> out = {"h264_qsv", "h264_nvenc"};
  if (access("/dev/dri/renderD128", F_OK) == 0) out.emplace_back("h264_vaapi");
  out.insert(out.end(), {"libx264", "libopenh264"});
  return out;
}

void TestEncode(const std::string& ffmpeg, const std::string& enc) {
  auto sink = std::make_shared<TestSink>();
  auto proc = H264Proc::Start(
      ffmpeg, {.enc = enc, .w = 320, .h = 180, .ow = 320, .oh = 180, .fps = 15, .rate = 300000},
      [sink](int64_t index, bool key, std::vector<uint8_t>) {
        std::unique_lock lock(sink->mu);
        sink->cv.wait(lock, [&] { return sink->units.size() < 8 || sink->closed; });
        sink->units.push_back({index, key});
        sink->cv.notify_all();
      },
      [sink](const std::optional<Error>& err) {
        std::lock_guard lock(sink->mu);
        sink->exit = err;
        sink->cv.notify_all();
      });
  CloseSink closing{sink};
  // One limit for the whole test: an encoder that stops reading its input
  // would otherwise refuse pictures for ever.
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  const auto timed_out = [&] {
    proc->Kill();
    return Error("encoder timed out", "encoder");
  };
  Nv12 grey(320, 180);
  grey.Fill(0, 0, 320, 180, 64, 128);
  for (int i = 0; i < 4; ++i) {
    while (!proc->Write(grey)) {
      std::unique_lock lock(sink->mu);
      if (sink->cv.wait_for(lock, 5ms, [&] { return sink->exit.has_value(); })) {
        throw Error(fmt::format("encoder ended: {}", *sink->exit ? (*sink->exit)->what() : "exit status 0"), "encoder");
      }
      lock.unlock();
      if (std::chrono::steady_clock::now() >= deadline) throw timed_out();
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(66'666'666));
  }
  std::unique_lock lock(sink->mu);
  for (int got = 0; got < 3;) {
    if (!sink->cv.wait_until(lock, deadline, [&] { return !sink->units.empty() || sink->exit; })) {
      lock.unlock();
      throw timed_out();
    }
    if (sink->units.empty()) {
      throw Error(fmt::format("encoder ended after {} access units: {}", got,
                              *sink->exit ? (*sink->exit)->what() : "exit status 0"),
                  "encoder");
    }
    const bool key = sink->units.front().key;
    sink->units.pop_front();
    sink->cv.notify_all();
    if (got == 0 && !key) {
      lock.unlock();
      proc->Kill();
      throw Error("first access unit is not a keyframe", "encoder");
    }
    ++got;
  }
  lock.unlock();
  proc->Kill();
}

std::string ProbeEncoders(const std::string& ffmpeg, const std::vector<std::string>& candidates) {
  std::vector<std::string> listed;
  try {
    base::ProcessResult r =
        base::RunProcess({ffmpeg, "-hide_banner", "-encoders"}, {.limit = 10s, .max_out = 1 << 20, .keep_err = false});
    if (r.exit_code != 0) return "";
    listed = decode::ListedVideoEncoders(std::string_view(reinterpret_cast<const char*>(r.out.data()), r.out.size()));
  } catch (const std::exception&) {
    return "";
  }
  for (const auto& enc : candidates) {
    if (std::find(listed.begin(), listed.end(), enc) == listed.end()) continue;
    std::string last;
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        TestEncode(ffmpeg, enc);
        return enc;
      } catch (const std::exception& e) {
        last = e.what();
      }
    }
    log::Info("tavrel: mosaic encoder unusable", {{"encoder", enc}, {"err", last}});
  }
  return "";
}

std::string MosaicEncoder(const std::string& ffmpeg, bool wait) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<Probe>> registry;
  std::shared_ptr<Probe> probe;
  {
    std::lock_guard lock(registry_mu);
    auto& slot = registry[ffmpeg];
    if (!slot) slot = std::make_shared<Probe>();
    probe = slot;
  }
  std::call_once(probe->once, [&] {
    std::thread([probe, ffmpeg] {
      std::string enc = ProbeEncoders(ffmpeg, MosaicEncoderCandidates());
      if (enc.empty()) {
        log::Info("tavrel: no usable H.264 encoder: the grid uses one channel per camera");
      } else {
        log::Info("tavrel: grid mosaic encoder", {{"encoder", enc}});
      }
      std::lock_guard lock(probe->mu);
      probe->enc = std::move(enc);
      probe->done = true;
      probe->cv.notify_all();
    }).detach();
  });
  std::unique_lock lock(probe->mu);
  if (wait) probe->cv.wait(lock, [&] { return probe->done; });
  return probe->done ? probe->enc : "";
}

}  // namespace tavrel::live
