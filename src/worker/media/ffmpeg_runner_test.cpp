#include "worker/media/ffmpeg_runner.h"

#include <gtest/gtest.h>

#include <future>

#include "testkit/error_text.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "worker/media/ffmpeg_testing.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;
using testing::FakeFFmpeg;

std::string Text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(FFmpegRunnerTest, FixedArgumentsFirstAndNoNostdinWithInput) {
  testkit::TempDir dir;
  FakeFFmpeg fake(dir.path(), "printf picture");
  FFmpegRunner runner;
  EXPECT_EQ(Text(runner.Run({}, nullptr, {"-i", "x", "pipe:1"})), "picture");
  EXPECT_EQ(fake.Args(), "-hide_banner\n-loglevel\nerror\n-nostdin\n-i\nx\npipe:1\n");
  EXPECT_EQ(fake.Input(), "");

  const base::Bytes au = {0, 0, 0, 1, 0x65, 7};
  EXPECT_EQ(Text(runner.Run({}, &au, {"-nostdin", "-i", "pipe:0"})), "picture");
  EXPECT_EQ(fake.Args(), "-hide_banner\n-loglevel\nerror\n-i\npipe:0\n");
  EXPECT_EQ(fake.Input(), Text(au));
}

TEST(FFmpegRunnerTest, RunsThatFail) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    // Only the sleeper meets its limit: a loaded machine may take seconds
    // to pipe 33 MiB.
    std::chrono::milliseconds limit = 60s;
  } cases[] = {
      {"Sleeps", "sleep 30", "process: time limit reached", 500ms},
      {"Silent", "exit 0", "ffmpeg made nothing"},
      {"TooMuch", "head -c 34603008 /dev/zero", "too much output"},
      {"ExitOne", "printf half; echo secret-detail >&2; exit 1", "ffmpeg exited with status 1"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    FakeFFmpeg fake(dir.path(), c.body);
    FFmpegRunner runner(4, 1s, c.limit);
    EXPECT_EQ(testkit::ErrorText([&] { runner.Run({}, nullptr, {"pipe:1"}); }), c.want) << c.name;
  }
}

TEST(FFmpegRunnerTest, MissingProgramIsItsOwnError) {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  env.Set("TAVREL_FFMPEG", std::nullopt);
  env.Set("PATH", dir.path().string());
  try {
    FFmpegRunner().Run({}, nullptr, {"pipe:1"});
    FAIL() << "ran without ffmpeg";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrFFmpegMissing)) << e.what();
    EXPECT_STREQ(e.what(), "worker: ffmpeg is not installed");
  }
}

TEST(FFmpegRunnerTest, LateRunsAreBusyWhileEveryPlaceIsTaken) {
  testkit::TempDir dir;
  const std::string started = (dir / "started").string();
  FakeFFmpeg fake(dir / "bin", "echo x >> '" + started + "'; sleep 1; printf done");
  FFmpegRunner runner(2, 200ms, 10s);
  auto a = std::async(std::launch::async, [&] { return Text(runner.Run({}, nullptr, {})); });
  auto b = std::async(std::launch::async, [&] { return Text(runner.Run({}, nullptr, {})); });
  // Both places are taken once both children have started.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    std::error_code ec;
    return std::filesystem::file_size(started, ec) == 4;
  }, 5s));
  try {
    runner.Run({}, nullptr, {});
    FAIL() << "a third run found a place";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrFFmpegBusy)) << e.what();
  }
  EXPECT_EQ(a.get(), "done");
  EXPECT_EQ(b.get(), "done");
  EXPECT_EQ(Text(runner.Run({}, nullptr, {})), "done");
}

}  // namespace
}  // namespace tavrel::worker
