#include "base/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"

namespace tavrel::base {
namespace {

std::string ReadAll(ChildProcess& c, bool err = false) {
  std::string all;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = err ? c.ReadErr(buf, sizeof buf) : c.ReadOut(buf, sizeof buf);
    if (n <= 0) return all;
    all.append(reinterpret_cast<char*>(buf), size_t(n));
  }
}

bool Zombie(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(ChildProcessTest, RefusesRelativeProgramsAndWhatCannotStart) {
  for (const std::vector<std::string>& argv : {std::vector<std::string>{}, {"cat"}, {"bin/cat"}, {"/nonexistent/x"}}) {
    EXPECT_THROW(ChildProcess c(argv), Error) << (argv.empty() ? "" : argv[0]);
  }
}

TEST(ChildProcessTest, PipesRunBothWaysAndTheExitIsReportedOnce) {
  std::atomic<int> exits{0};
  std::string text;
  pid_t pid;
  {
    ChildProcess c({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, {.on_exit = [&](const ChildExit& e) {
                     exits++;
                     text = e.text;
                   }});
    pid = c.pid();
    const std::string hello = "hello";
    ASSERT_TRUE(c.Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
    c.CloseInput();
    EXPECT_EQ(ReadAll(c), "hello");
    EXPECT_EQ(ReadAll(c, true), "oops\n");
    EXPECT_EQ(c.Wait().text, "exit status 3");
    EXPECT_EQ(c.Wait().text, "exit status 3");
    EXPECT_TRUE(c.exited());
    std::string why;
    EXPECT_FALSE(c.Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, &why));
    EXPECT_EQ(why, "input closed");
  }
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(text, "exit status 3");
  EXPECT_FALSE(Zombie(pid));
}

std::set<int> OpenFds(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

// The pipes of one child must not leak into the next: a child holding
// another's input open would keep it from ever seeing end of input. The
// second child may only hold what this test process held before (which the
// test runner may have left open) and its own three streams.
TEST(ChildProcessTest, PipesAreCloseOnExec) {
  std::set<int> allowed = OpenFds(getpid());
  allowed.insert({0, 1, 2});
  ChildProcess first({"/bin/cat"});
  ChildProcess second({"/bin/sleep", "100"}, {.pipe_in = false, .pipe_err = false});
  for (int fd : OpenFds(second.pid())) EXPECT_TRUE(allowed.count(fd)) << fd;
  first.CloseInput();
  EXPECT_EQ(ReadAll(first), "");
}

TEST(ChildProcessTest, WritingToAGoneReaderFailsWithoutSigpipe) {
  ChildProcess c({"/bin/true"});
  c.Wait();
  std::vector<uint8_t> big(1 << 20, 'x');
  std::string why;
  EXPECT_FALSE(c.Write(big, &why));
  EXPECT_EQ(why, std::strerror(EPIPE));
}

// A reader that goes while a large write is under way: the write got part
// of its bytes out, returns that count and still raises SIGPIPE, which must
// not reach the process.
TEST(ChildProcessTest, AReaderLeavingMidWriteRaisesNoSigpipe) {
  for (int i = 0; i < 20; ++i) {
    ChildProcess c({"/bin/sh", "-c", "head -c 1000 >/dev/null"});
    std::vector<uint8_t> big(4 << 20, 'x');
    std::string why;
    EXPECT_FALSE(c.Write(big, &why));
    EXPECT_EQ(why, std::strerror(EPIPE));
  }
}

// A child that never reads: the write ends at its limit instead of waiting
// for as long as the child lives.
TEST(ChildProcessTest, AWriteToAChildThatDoesNotReadEndsAtItsLimit) {
  ChildProcess c({"/bin/sleep", "30"});
  std::vector<uint8_t> big(1 << 20, 'x');
  std::string why;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Write(big, &why, std::chrono::milliseconds(100)));
  EXPECT_EQ(why, "no room in the pipe for 100 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // A reader that keeps up takes the whole megabyte within the limit.
  EXPECT_TRUE(ChildProcess({"/bin/cat"}, {.pipe_out = false}).Write(big, &why, std::chrono::seconds(30)));
}

// A larger output pipe takes a whole record with nobody reading yet: the
// child writes its 900 KB and ends before the first read.
TEST(ChildProcessTest, TheOutputPipeHoldsWhatWasAskedFor) {
  ChildProcess c({"/usr/bin/head", "-c", "900000", "/dev/zero"}, {.pipe_in = false, .out_pipe_bytes = 1 << 20});
  // Ended (without reaping it) while its output is still unread?
  const auto ended = [&] {
    siginfo_t info{};
    return waitid(P_PID, id_t(c.pid()), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == c.pid();
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ended() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended());
  EXPECT_EQ(ReadAll(c).size(), 900000u);
}

// A child writing `records` records of `record` bytes, record i filled with
// the byte 'a' + i, in writes of `piece` bytes; with `die_after`, only that
// many bytes, and then it kills itself.
std::vector<std::string> RecordWriter(size_t record, int records, size_t piece, size_t die_after = 0) {
  return {"/usr/bin/python3",
          "-c",
          "import os, sys\n"
          "r, n, p, d = map(int, sys.argv[1:])\n"
          "data = b''.join(bytes([97 + i]) * r for i in range(n))\n"
          "if d: data = data[:d]\n"
          "for at in range(0, len(data), p):\n"
          "  chunk = data[at:at + p]\n"
          "  while chunk: chunk = chunk[os.write(1, chunk):]\n"
          "if d: os.kill(os.getpid(), 9)\n",
          std::to_string(record),
          std::to_string(records),
          std::to_string(piece),
          std::to_string(die_after)};
}

// Through a record socket every read of a record's size returns one whole
// record, however small the child's writes, in order, and then the end;
// also a record of 20 MB, more than the child's side can buffer (the system
// caps it at twice net.core.wmem_max, 4 MiB here, 208 KiB by default).
TEST(ChildProcessTest, ARecordSocketHandsOverWholeRecords) {
  struct Case {
    size_t record;
    int records;
    size_t piece;
  };
  for (const Case& k : {Case{1000, 5, 7}, Case{300'000, 4, 4096}, Case{20'000'000, 2, 65536}}) {
    ChildProcess c(RecordWriter(k.record, k.records, k.piece), {.pipe_in = false, .out_record_bytes = int(k.record)});
    std::vector<uint8_t> buf(k.record);
    for (int i = 0; i < k.records; ++i) {
      ASSERT_EQ(c.ReadOut(buf.data(), buf.size()), ssize_t(k.record)) << k.record << " record " << i;
      EXPECT_EQ(std::count(buf.begin(), buf.end(), uint8_t('a' + i)), ssize_t(k.record)) << k.record;
    }
    EXPECT_EQ(c.ReadOut(buf.data(), buf.size()), 0) << k.record;
    EXPECT_EQ(c.Wait().text, "exit status 0");
  }
}

// A child that dies within a record: what it wrote arrives, then the end,
// as through a pipe.
TEST(ChildProcessTest, ARecordSocketEndsWithTheChildMidRecord) {
  constexpr size_t kRecord = 100'000;
  ChildProcess c(RecordWriter(kRecord, 3, 1000, 2 * kRecord + kRecord / 2),
                 {.pipe_in = false, .out_record_bytes = int(kRecord)});
  std::vector<uint8_t> buf(kRecord);
  std::vector<ssize_t> reads;
  for (ssize_t got = 1; got > 0;) reads.push_back(got = c.ReadOut(buf.data(), buf.size()));
  EXPECT_EQ(reads, (std::vector<ssize_t>{kRecord, kRecord, kRecord / 2, 0}));
  EXPECT_EQ(std::count(buf.begin(), buf.begin() + kRecord / 2, uint8_t('c')), ssize_t(kRecord / 2));
  EXPECT_EQ(c.Wait().text, "signal: killed");
}

// One reader of both pipes learns which one a read will not block on.
TEST(ChildProcessTest, WaitReadableSaysWhichPipeHasSomething) {
  ChildProcess c({"/bin/sh", "-c", "echo e >&2; read x; echo o; read x"});
  using R = ChildProcess::Readable;
  const auto is = [](R r, bool out, bool err) { return r.out == out && r.err == err; };
  EXPECT_TRUE(is(c.WaitReadable(true, true, 10'000), false, true));
  EXPECT_TRUE(is(c.WaitReadable(true, false, 50), false, false));  // the time ran out
  uint8_t buf[8];
  EXPECT_EQ(c.ReadErr(buf, sizeof buf), 2);
  ASSERT_TRUE(c.Write(std::vector<uint8_t>{'\n'}));
  EXPECT_TRUE(is(c.WaitReadable(true, false, 10'000), true, false));
  EXPECT_EQ(c.ReadOut(buf, sizeof buf), 2);
  c.CloseInput();
  // Its end is readable too.
  EXPECT_TRUE(is(c.WaitReadable(true, false, 10'000), true, false));
  EXPECT_EQ(c.ReadOut(buf, sizeof buf), 0);
  ChildProcess quiet({"/bin/true"}, {.pipe_out = false});
  EXPECT_TRUE(is(quiet.WaitReadable(true, false, -1), true, false));  // no pipe: its read fails at once
}

TEST(ChildProcessTest, StopGivesGraceThenKills) {
  ChildProcess cat({"/bin/cat"});
  EXPECT_EQ(cat.Stop(std::chrono::seconds(30)).text, "exit status 0");  // ends on its closed input
  ChildProcess stubborn({"/bin/sh", "-c", "trap '' TERM; exec sleep 100"}, {.pipe_in = false});
  EXPECT_EQ(stubborn.Stop(std::chrono::milliseconds(20)).text, "signal: killed");
}

TEST(ChildProcessTest, StopTokenKillsAndTheDestructorReaps) {
  std::stop_source stop;
  pid_t pid;
  {
    ChildProcess c({"/bin/sleep", "100"}, {.stop = stop.get_token()});
    pid = c.pid();
    stop.request_stop();
    EXPECT_EQ(ReadAll(c), "");  // output ends once the child is gone
  }
  EXPECT_FALSE(Zombie(pid));
  {
    ChildProcess c({"/bin/sleep", "100"});
    pid = c.pid();
  }
  EXPECT_FALSE(Zombie(pid));
}

}  // namespace
}  // namespace tavrel::base
