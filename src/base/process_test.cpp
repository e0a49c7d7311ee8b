#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <unistd.h>

#include "testkit/error_text.h"

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(RunProcessTest, CollectsOutputAndExitCode) {
  const Bytes hi = {'h', 'i'};
  const ProcessResult r = RunProcess(Sh("cat; echo oops >&2; exit 3"), {.input = &hi, .limit = 10s});
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "hi");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exit_code, 3);
}

// A descriptor the parent opened without close-on-exec (as a library's
// socket may be) never reaches the child: it sees only its three streams.
TEST(RunProcessTest, TheChildGetsOnlyItsThreeStreams) {
  const int inheritable = ::dup(1);  // dup clears close-on-exec
  ASSERT_GE(inheritable, 3);
  const ProcessResult r = RunProcess(Sh("ls /proc/self/fd"), {.limit = 10s});
  ::close(inheritable);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "0\n1\n2\n3\n");
}

// A child that does not read its input: the write fails with EPIPE, the
// process is not killed by SIGPIPE, and SIGPIPE keeps its process-wide
// disposition.
TEST(RunProcessTest, ChildThatIgnoresItsInputLeavesSigpipeAlone) {
  struct sigaction before {};
  sigaction(SIGPIPE, nullptr, &before);
  const base::Bytes input(1 << 20, 'x');  // more than a pipe holds
  const ProcessResult r = RunProcess(Sh("exec 0<&-; exit 0"), {.input = &input, .limit = 10s});
  EXPECT_EQ(r.exit_code, 0);
  struct sigaction after {};
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Time limit and stop end the child, also one that closed its outputs and
// runs on, and one whose own child holds the outputs open.
TEST(RunProcessTest, LimitAndStopKillTheChild) {
  struct Case {
    const char* script;
    bool stop;
    const char* want;
  } cases[] = {
      {"sleep 30", false, "process: time limit reached"},
      {"exec >&- 2>&-; sleep 30", false, "process: time limit reached"},
      {"sleep 30 & wait", false, "process: time limit reached"},
      {"sleep 30", true, "process: cancelled"},
  };
  for (const auto& c : cases) {
    std::stop_source stop;
    std::thread stopper;
    if (c.stop) stopper = std::thread([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testkit::ErrorText([&] { RunProcess(Sh(c.script), {.limit = c.stop ? 30s : 300ms, .stop = stop.get_token()}); }), c.want)
        << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.script;
    if (stopper.joinable()) stopper.join();
  }
}

TEST(RunProcessTest, OutputPastTheLimitKillsTheChild) {
  EXPECT_EQ(testkit::ErrorText([] { RunProcess(Sh("exec yes"), {.limit = 10s, .max_out = 1 << 20}); }),
            "too much output");
}

// Without input the child reads the null device, not a pipe; dropped
// standard error is neither kept nor able to block the child.
TEST(RunProcessTest, NullInputAndDroppedErrors) {
  const ProcessResult r =
      RunProcess(Sh("readlink /proc/self/fd/0; head -c 3000000 /dev/zero >&2; echo done"), {.limit = 10s, .keep_err = false});
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "/dev/null\ndone\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

// A sink takes standard output as it comes, every byte in order, and
// refusing a piece ends the child.
TEST(RunProcessTest, OutputSinkTakesEveryPieceAndMayRefuse) {
  std::string got;
  const ProcessResult r = RunProcess(Sh("head -c 300000 /dev/zero | tr '\\0' x; exit 4"),
                                     {.limit = 10s, .on_out = [&](std::span<const uint8_t> piece) {
                                        got.append(piece.begin(), piece.end());
                                        return true;
                                      }});
  EXPECT_EQ(got, std::string(300000, 'x'));
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.exit_code, 4);
  int pieces = 0;
  EXPECT_EQ(testkit::ErrorText([&] {
              RunProcess(Sh("exec yes"), {.limit = 10s, .on_out = [&](std::span<const uint8_t>) { return ++pieces < 3; }});
            }),
            "process: output refused");
  EXPECT_EQ(pieces, 3);
}

TEST(RunProcessTest, RefusesWhatCannotStart) {
  EXPECT_EQ(testkit::ErrorText([] { RunProcess({}, {.limit = 1s}); }), "process: no program");
  EXPECT_EQ(testkit::ErrorText([] { RunProcess({"/nonexistent/ffmpeg"}, {.limit = 1s}); }),
            "process: start /nonexistent/ffmpeg: No such file or directory");
}

}  // namespace
}  // namespace tavrel::base
