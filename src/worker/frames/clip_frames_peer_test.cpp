// Clip frames through the real ffmpeg: clips made by ffmpeg (testsrc2 at
// 1280x720 and 10 fps, a dark person box that stands at x = 100 during the
// first second, at 400 during the next and at 700 from 2 s on), read through
// the test kit's wrapper, which records each run's arguments and process id.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "testkit/eventually.h"
#include "testkit/process.h"
#include "testkit/scoped_env.h"
#include "worker/frames/clip_parts.h"
#include "worker/frames/clip_parts_testing.h"
#include "worker/frames/errors.h"
#include "worker/frames/ffmpeg_frames.h"

namespace tavrel::worker {
namespace {

constexpr const char* kClip = "Events/2026-01-01/10-00-00 Hall - person";
constexpr int kW = 1280, kH = 720;

// The first dark column of row 350, where the person box stands; -1 when
// the row has none.
int BoxLeft(const img::RGB& pic) {
  const auto pix = pic.pix();
  for (int64_t x = 0; x < pic.w(); ++x) {
    const uint8_t* p = &pix[size_t(3 * (350 * pic.w() + x))];
    if (std::max({p[0], p[1], p[2]}) < 40) return int(x);
  }
  return -1;
}

// The most a socket's send buffer may be given (net.core.wmem_max).
size_t SendBufferLimit() {
  std::ifstream f("/proc/sys/net/core/wmem_max");
  size_t v = 0;
  f >> v;
  return v;
}

std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class ClipFramesPeerTest : public testing::ClipPartsFixture {
 protected:
  void SetUp() override {
    ClipPartsFixture::SetUp();
    std::filesystem::create_directories(File(kClip).parent_path());
    const std::string graph =
        "testsrc2=size=1280x720:rate=10,"
        "drawbox=x=100:y=200:w=100:h=300:color=black:t=fill:enable='lt(t,1)',"
        "drawbox=x=400:y=200:w=100:h=300:color=black:t=fill:enable='between(t,1,1.999)',"
        "drawbox=x=700:y=200:w=100:h=300:color=black:t=fill:enable='gte(t,2)'";
    auto argv = testkit::FfmpegLavfi(graph, 30);
    for (const char* a : {"-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p"}) argv.push_back(a);
    argv.push_back(File(kClip).string());
    ASSERT_EQ(testkit::Run(argv).exit_code, 0);
    // The row announces 10 s; the file holds 3.
    Row(1, kClip, kW, kH, 10'000);
    env_.Set("TAVREL_FFMPEG", TAVREL_TESTKIT_DIR "/ffmpeg_wrap.py");
    env_.Set("TAVREL_FFMPEG_WRAP", "");
    env_.Set("TAVREL_FFMPEG_WRAP_LOG", (dir_ / "args.log").string());
    env_.Set("TAVREL_FFMPEG_WRAP_PIDS", (dir_ / "pids.log").string());
    env_.Set("TAVREL_FFMPEG_WRAP_PIPE", (dir_ / "pipe.log").string());
  }

  ClipPart Part() {
    auto parts = EventClipParts(*store_, manager_.get(), testing::kClipEvent);
    EXPECT_EQ(parts.size(), 1u);
    return parts.empty() ? ClipPart{} : parts[0];
  }
  // The process id of the n-th run (from 1), once the wrapper wrote it.
  pid_t Pid(size_t n) {
    EXPECT_TRUE(testkit::Eventually([&] { return Lines(dir_ / "pids.log").size() >= n; }));
    const auto lines = Lines(dir_ / "pids.log");
    return lines.size() >= n ? pid_t(std::stol(lines[n - 1])) : 0;
  }

  testkit::ScopedEnv env_;
};

TEST_F(ClipFramesPeerTest, ReadsTheWindowWithTheExactArgumentsAtItsMoments) {
  const ClipPart part = Part();
  std::vector<std::pair<int64_t, int>> got;
  std::set<const uint8_t*> buffers;
  part.frames(
      base::Deadline(), t0_ + 500, t0_ + 2500,
      [&](int64_t ms, const img::RGB& pic) {
        EXPECT_EQ(pic.w(), kW);
        EXPECT_EQ(pic.h(), kH);
        buffers.insert(pic.pix().data());
        got.emplace_back(ms - t0_, BoxLeft(pic));
        return true;
      },
      2);
  // Source times 0.5, 1.0, 1.5 and 2.0 s: the box where it stood then.
  const std::vector<std::pair<int64_t, int>> want = {{500, 100}, {1000, 400}, {1500, 400}, {2000, 700}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(buffers.size(), 1u);  // one picture, refilled
  const std::string file = std::filesystem::canonical(File(kClip)).string();
  EXPECT_EQ(Lines(dir_ / "args.log"),
            std::vector<std::string>{"-hide_banner -loglevel error -nostdin -threads 2 -ss 0.500 -t 2.000 -i " + file +
                                     " -vf fps=2.000,scale=1280:720 -an -f rawvideo -pix_fmt rgb24 pipe:1"});
  EXPECT_TRUE(Gone(Pid(1)));
  // Pictures come through a socket pair whose child's side buffers a whole
  // one, within the system's limit (the kernel doubles what it is given).
  const size_t picture = size_t(kW) * kH * 3;
  EXPECT_EQ(Lines(dir_ / "pipe.log"),
            std::vector<std::string>{"socket " + std::to_string(2 * std::min(picture, SendBufferLimit()))});

  // At 3 fps the moments are whole milliseconds, rounded down.
  std::vector<int64_t> at;
  part.frames(
      base::Deadline(), t0_, t0_ + 1000,
      [&](int64_t ms, const img::RGB&) {
        at.push_back(ms - t0_);
        return true;
      },
      3);
  EXPECT_EQ(at, (std::vector<int64_t>{0, 333, 666}));
}

TEST_F(ClipFramesPeerTest, AFileShorterThanAnnouncedAndEnoughFramesEndCleanly) {
  const ClipPart part = Part();
  std::vector<int64_t> at;
  auto keep = [&](int64_t ms, const img::RGB&) {
    at.push_back(ms - t0_);
    return true;
  };
  EXPECT_NO_THROW(part.frames(base::Deadline(), t0_ + 2000, t0_ + 6000, keep, 2));
  EXPECT_EQ(at, (std::vector<int64_t>{2000, 2500}));  // the file ends at 3 s
  EXPECT_TRUE(Gone(Pid(1)));

  // The callback has enough after one picture: no error, child gone.
  int n = 0;
  EXPECT_NO_THROW(part.frames(
      base::Deadline(), t0_, t0_ + 3000, [&](int64_t, const img::RGB&) { return ++n < 1; }, 10));
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(Gone(Pid(2)));
}

TEST_F(ClipFramesPeerTest, HalfAPictureGivesNoPictureAndNoError) {
  env_.Set("TAVREL_FFMPEG_WRAP", "raw_half");
  int n = 0;
  EXPECT_NO_THROW(Part().frames(
      base::Deadline(), t0_, t0_ + 2000, [&](int64_t, const img::RGB&) { return ++n, true; }, 2));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(Gone(Pid(1)));
}

TEST_F(ClipFramesPeerTest, AChattyChildIsDrainedAndStillRead) {
  // 1 MiB on standard error before any picture: more than a pipe holds.
  env_.Set("TAVREL_FFMPEG_WRAP", "raw_chatty");
  int n = 0;
  Part().frames(
      base::Deadline(), t0_, t0_ + 2000, [&](int64_t, const img::RGB&) { return ++n, true; }, 2);
  EXPECT_EQ(n, 4);
}

TEST_F(ClipFramesPeerTest, CancelKillsAndReapsTheChild) {
  env_.Set("TAVREL_FFMPEG_WRAP", "raw_hang");
  const ClipPart part = Part();
  std::stop_source stop;
  std::string error;
  std::jthread reader([&] {
    try {
      part.frames(
          base::Deadline(stop.get_token()), t0_, t0_ + 2000, [](int64_t, const img::RGB&) { return true; }, 2);
    } catch (const Error& e) {
      error = e.what();
    }
  });
  const pid_t pid = Pid(1);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(Gone(pid));  // it hangs, writing nothing
  stop.request_stop();
  reader.join();
  EXPECT_EQ(error, kErrFramesStopped.text);
  EXPECT_TRUE(Gone(pid));
}

TEST_F(ClipFramesPeerTest, ADeadlineKillsAHangingChild) {
  env_.Set("TAVREL_FFMPEG_WRAP", "raw_hang");
  std::string error;
  try {
    Part().frames(
        base::Deadline::In(base::Millis(300)), t0_, t0_ + 2000, [](int64_t, const img::RGB&) { return true; }, 2);
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, kErrFramesTimedOut.text);
  EXPECT_TRUE(Gone(Pid(1)));
}

TEST_F(ClipFramesPeerTest, AStopFromTheCallbackOrItsErrorEndsTheReading) {
  const ClipPart part = Part();
  std::stop_source stop;
  int n = 0;
  std::string error;
  try {
    part.frames(
        base::Deadline(stop.get_token()), t0_, t0_ + 3000,
        [&](int64_t, const img::RGB&) {
          if (++n == 1) stop.request_stop();
          return true;
        },
        10);
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, kErrFramesStopped.text);
  EXPECT_LT(n, 30);
  EXPECT_TRUE(Gone(Pid(1)));

  try {
    part.frames(
        base::Deadline(), t0_, t0_ + 3000, [](int64_t, const img::RGB&) -> bool { throw Error("store full"); }, 10);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "store full");
  }
  EXPECT_TRUE(Gone(Pid(2)));
}

}  // namespace
}  // namespace tavrel::worker
