#include "launch.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "release/marker.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;

ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class LaunchTest : public ::testing::Test {
 protected:
  fs::path Launch() const { return dir_ / "Tavrelon" / "agent.json"; }
  fs::path Copy() const { return dir_ / "Tavrelon" / "bin" / "tavrel"; }
  fs::path Data() const { return dir_ / "data"; }
  testkit::Result Run() const {
    return testkit::Run({TAVREL_BIN, "service", "run", "-name", "app.agent", "-launch", Launch().string()});
  }
  testkit::TempDir dir_;
};

TEST_F(LaunchTest, KeepsItsWorkerCopyAndRecordsTheAgent) {
  WriteLaunch(Launch(), {.data = Data().string(), .args = {"-keep-awake"}, .hold = false});
  auto first = Run();
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.err, std::string("error: ") + kAgentOnlyOnMac + "\n");
  EXPECT_TRUE(fs::is_directory(Data() / "logs"));
  EXPECT_EQ(base::ReadFile(Copy()), base::ReadFile(TAVREL_BIN));
  EXPECT_EQ(base::ReadFile(Data() / "service.json").value_or(""),
            "{\"name\":\"app.agent\",\"system\":false,\"args\":[\"-keep-awake\"],\"manager\":\"bundle\",\"launch\":\"" +
                Launch().string() + "\"}\n");

  // The same bytes are kept as they are.
  const ino_t kept = Inode(Copy());
  Run();
  EXPECT_EQ(Inode(Copy()), kept);

  // A different program is replaced, never run to ask its version: this
  // one would leave a trace.
  base::WriteFileAtomic(Copy(), "#!/bin/sh\ntouch " + (dir_ / "ran").string() + "\necho 9.9.9\n");
  fs::permissions(Copy(), fs::perms(0755));
  base::WriteFileAtomic(Copy().string() + ".previous", "old");
  base::WriteFileAtomic(Copy().string() + ".failed", "bad");
  Run();
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  EXPECT_EQ(base::ReadFile(Copy()), base::ReadFile(TAVREL_BIN));
  EXPECT_FALSE(fs::exists(Copy().string() + ".previous"));
  EXPECT_FALSE(fs::exists(Copy().string() + ".failed"));

  // While an update of the copy is pending it is left alone.
  base::WriteFileAtomic(Copy(), "updating");
  base::WriteFileAtomic(Data() / release::kMarkerFile, "{}");
  Run();
  EXPECT_EQ(base::ReadFile(Copy()).value_or(""), "updating");
}

TEST_F(LaunchTest, RefusalsAndTheHold) {
  WriteLaunch(Launch(), {.data = Data().string(), .args = {"-log-file=/tmp/x"}, .hold = false});
  EXPECT_EQ(Run().err, "error: " + Launch().string() + ": -data and -log-file are set by the agent\n");
  base::WriteFileAtomic(Launch(), "{not json");
  EXPECT_EQ(Run().err.rfind("error: " + Launch().string() + ": ", 0), 0u);
  EXPECT_EQ(testkit::Run({TAVREL_BIN, "service", "run", "-name", "a/b"}).err,
            "error: -name: letters, digits, dot, dash and underscore only\n");

  // Held, then released: it goes on at its next look, 2 s later, then copies
  // the program, which a loaded disk may take long over.
  WriteLaunch(Launch(), {.data = Data().string(), .args = {}, .hold = true});
  testkit::Child released({TAVREL_BIN, "service", "run", "-launch", Launch().string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(Data() / "service.json")) << "a held agent went on";
  WriteLaunch(Launch(), {.data = Data().string(), .args = {}, .hold = false});
  auto r = released.Wait(std::chrono::seconds(90));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(fs::exists(Data() / "service.json"));
}

TEST_F(LaunchTest, AHeldAgentEndsCleanlyOnAnInterrupt) {
  WriteLaunch(Launch(), {.data = Data().string(), .args = {}, .hold = true});
  auto r = testkit::Run({"sh", "-c",
                         std::string(TAVREL_BIN) + " service run -launch " + Launch().string() +
                             " & pid=$!; sleep 1; kill -INT $pid; wait $pid; echo rc=$?"});
  EXPECT_EQ(r.out, "rc=0\n") << r.err;
  EXPECT_FALSE(fs::exists(Data() / "service.json"));
}

TEST_F(LaunchTest, ReleaseToTheDefaultDirectoryLeavesDataOut) {
  WriteLaunch(Launch(), {.data = "/old", .args = {"-keep-awake"}, .hold = true});
  ServiceRecord r;
  r.launch = Launch().string();
  ReleaseAgent(Data(), r);
  EXPECT_EQ(base::ReadFile(Launch()).value_or(""),
            "{\n  \"data\": \"" + Data().string() + "\",\n  \"args\": [\n    \"-keep-awake\"\n  ]\n}\n");
  EXPECT_THROW(HoldAgent(r), Error);
  EXPECT_EQ(ReadLaunch(Launch()).hold, true);
}

}  // namespace
}  // namespace tavrel::cmd
