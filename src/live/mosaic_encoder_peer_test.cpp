// The mosaic's encoder against Debian's ffmpeg and libx264, and against the
// test kit's wrapper that puts faults around the real ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "live/mosaic_encoder.h"
#include "live/mosaic_encoder_probe.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"
#include "vision/decode/find_ffmpeg.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

std::string Wrapper() { return TAVREL_FFMPEG_WRAP; }

// What a process handed out, waited for with limits.
struct Received {
  struct Unit {
    int64_t index;
    bool key;
    std::vector<uint8_t> data;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Unit> units;
  int exits = 0;
  std::optional<Error> exit_error;

  H264Proc::OnUnit OnUnit() {
    return [this](int64_t i, bool k, std::vector<uint8_t> d) {
      std::lock_guard lock(mu);
      units.push_back({i, k, std::move(d)});
      cv.notify_all();
    };
  }
  H264Proc::OnExit OnExit() {
    return [this](const std::optional<Error>& e) {
      std::lock_guard lock(mu);
      ++exits;
      exit_error = e;
      cv.notify_all();
    };
  }
  bool WaitExit() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return exits > 0; });
  }
};

// A moving picture so that every unit differs.
void Paint(Nv12& pic, int n) {
  pic.Fill(0, 0, pic.w(), pic.h(), 16, 128);
  pic.Fill((n * 16) % (pic.w() - 64), 0, 64, pic.h(), 235, static_cast<uint8_t>(40 + n));
}

std::vector<int> NalTypes(const std::vector<uint8_t>& b) {
  std::vector<int> out;
  for (size_t i = 0; i + 4 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) out.push_back(b[i + 4] & 0x1f);
  }
  return out;
}

TEST(MosaicEncoderPeerTest, ScaledRunDecodesAtTheOutputSize) {
  const std::string ffmpeg = decode::FindFFmpeg("");
  Received got;
  // One picture per second gives a keyframe every 10 pictures.
  auto proc =
      H264Proc::Start(ffmpeg, {.enc = "libx264", .w = 1280, .h = 720, .ow = 640, .oh = 360, .fps = 1, .rate = 800000},
                      got.OnUnit(), got.OnExit());
  Nv12 pic(1280, 720);
  constexpr int kPictures = 25;
  for (int i = 0; i < kPictures; ++i) {
    Paint(pic, i);
    while (!proc->Write(pic)) std::this_thread::sleep_for(2ms);
  }
  proc->Stop();
  ASSERT_TRUE(got.WaitExit());
  EXPECT_FALSE(got.exit_error) << got.exit_error->what();
  ASSERT_EQ(got.units.size(), static_cast<size_t>(kPictures));
  testkit::TempDir dir;
  std::ofstream f(dir / "out.h264", std::ios::binary);
  for (size_t i = 0; i < got.units.size(); ++i) {
    const auto& u = got.units[i];
    EXPECT_EQ(u.index, static_cast<int64_t>(i));
    EXPECT_EQ(u.key, i % 10 == 0) << i;
    const auto types = NalTypes(u.data);
    if (u.key) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7) << i;
      EXPECT_EQ(types[1], 8) << i;
    }
    f.write(reinterpret_cast<const char*>(u.data.data()), static_cast<std::streamsize>(u.data.size()));
  }
  f.close();
  // ffmpeg's own H.264 reader: one 640x360 picture per unit.
  auto r = base::RunProcess({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "h264", "-i",
                             (dir / "out.h264").string(), "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"},
                            {.limit = 30s});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.size(), size_t{640} * 360 * kPictures);
  EXPECT_EQ(proc->out(), static_cast<uint64_t>(kPictures));
  EXPECT_EQ(got.exits, 1);
}

TEST(MosaicEncoderPeerTest, TestEncodePassesForLibx264) {
  EXPECT_NO_THROW(TestEncode(decode::FindFFmpeg(""), "libx264"));
  EXPECT_THROW(TestEncode(decode::FindFFmpeg(""), "no_such_encoder"), Error);
}

TEST(MosaicEncoderPeerTest, EachFaultGivesItsError) {
  const std::string early = "exit status 1: [libx264 @ 0x1] broken_wrapper: no encoder for you";
  const std::string cut = "mosaic: bad encoder output: stream cut short";
  const struct {
    const char* mode;
    std::vector<std::string> want;  // a process that ends may end while pictures are still written
  } cases[] = {
      {"exit_early", {"encoder ended: " + early, "encoder ended after 0 access units: " + early}},
      {"not_key", {"first access unit is not a keyframe"}},
      {"hang", {"encoder timed out"}},
      {"cut", {"encoder ended: " + cut, "encoder ended after 0 access units: " + cut}},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env;
    env.Set("TAVREL_FFMPEG_WRAP", c.mode);
    try {
      TestEncode(Wrapper(), "libx264");
      ADD_FAILURE() << c.mode << ": passed";
    } catch (const Error& e) {
      EXPECT_NE(std::find(c.want.begin(), c.want.end(), e.what()), c.want.end()) << c.mode << ": " << e.what();
    }
  }
}

TEST(MosaicEncoderPeerTest, SecondWriteWhileOneWaitsIsDropped) {
  testkit::ScopedEnv env;
  env.Set("TAVREL_FFMPEG_WRAP", "hang");  // reads nothing: the writer blocks in the pipe
  Received got;
  auto proc = H264Proc::Start(
      Wrapper(), {.enc = "libx264", .w = 1280, .h = 720, .ow = 1280, .oh = 720, .fps = 15, .rate = 1000000},
      got.OnUnit(), got.OnExit());
  Nv12 pic(1280, 720);
  ASSERT_TRUE(proc->Write(pic));
  // Accepted once the writer took the first (and is stuck writing it).
  for (int i = 0; i < 5000 && !proc->Write(pic); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(proc->written(), 2u);
  const uint64_t before = proc->dropped();
  EXPECT_FALSE(proc->Write(pic));
  EXPECT_EQ(proc->dropped(), before + 1);
  EXPECT_EQ(proc->written(), 2u);
  // Stop: input closed, killed 2 s later since it does not end by itself.
  const int pid = proc->pid();
  const auto t0 = std::chrono::steady_clock::now();
  proc->Stop();
  EXPECT_FALSE(proc->Write(pic));
  ASSERT_TRUE(got.WaitExit());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  ASSERT_TRUE(got.exit_error);
  EXPECT_EQ(std::string(got.exit_error->what()), "signal: killed");
  EXPECT_EQ(kill(pid, 0), -1);  // reaped
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got.exits, 1);
}

TEST(MosaicEncoderPeerTest, OneProbePerProgramAndEmptyMeanwhile) {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  env.Set("TAVREL_FFMPEG_WRAP", "");
  env.Set("TAVREL_FFMPEG_WRAP_LOG", (dir / "runs.log").string());
  // A path of its own, so that no earlier probe of the wrapper counts.
  const std::string path = (dir / "ffmpeg").string();
  std::filesystem::create_symlink(Wrapper(), path);
  EXPECT_EQ(MosaicEncoder(path, false), "");
  EXPECT_EQ(MosaicEncoder(path, true), "libx264");
  EXPECT_EQ(MosaicEncoder(path, false), "libx264");
  std::ifstream log(dir / "runs.log");
  int listings = 0;
  for (std::string line; std::getline(log, line);) listings += line.find("-encoders") != std::string::npos;
  EXPECT_EQ(listings, 1);
}

}  // namespace
}  // namespace tavrel::live
