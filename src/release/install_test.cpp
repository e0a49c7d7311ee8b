#include "release/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/files.h"
#include "release/marker.h"
#include "release/test_util.h"
#include "testkit/tempdir.h"
#include "release/update.h"

namespace tavrel::release {
namespace {

using testkit::TempDir;

// A dummy program that prints its version.
std::string Program(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// Runs the program at path and returns what it printed, or "" when there is
// no program to run.
std::string RunProgram(const fs::path& path) {
  if (::access(path.c_str(), X_OK) != 0) return "";
  FILE* p = ::popen(path.c_str(), "r");
  if (p == nullptr) return "";
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "tavrel";
    data_ = dir_.path() / "data";
    base::MakeOwnerOnlyDir(data_);
    base::WriteFileAtomic(exe_, Program("0.3.2"));
    ::chmod(exe_.c_str(), 0700);
  }
  StageInputs Inputs(StepHook hook = {}) const {
    StageInputs in;
    in.exe = exe_;
    in.data_dir = data_;
    in.from = "0.3.2";
    in.to = "0.4.0";
    in.now_ms = clock_.NowMs();
    in.hook = std::move(hook);
    return in;
  }
  std::string NewProgram() const { return Program("0.4.0"); }

  TempDir dir_;
  fs::path exe_, data_;
  base::FakeClock clock_{1'700'000'000'000};
};

TEST_F(InstallTest, InstallThenRollback) {
  ::chmod(exe_.c_str(), 0710);
  fs::path previous = Install(exe_, base::AsBytes(NewProgram()));
  EXPECT_EQ(previous, PreviousPath(exe_));
  EXPECT_EQ(RunProgram(exe_), "0.4.0");
  EXPECT_EQ(RunProgram(previous), "0.3.2");
  EXPECT_FALSE(fs::exists(NewPath(exe_)));
  struct stat st;
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0710u);

  // A leftover .new from an earlier attempt is replaced, not refused.
  base::WriteFileAtomic(NewPath(exe_), "junk");
  Install(exe_, base::AsBytes(Program("0.5.0")));
  EXPECT_EQ(RunProgram(exe_), "0.5.0");
  EXPECT_EQ(RunProgram(previous), "0.4.0");

  Rollback(exe_, previous);
  EXPECT_EQ(RunProgram(exe_), "0.4.0");
  EXPECT_EQ(RunProgram(FailedPath(exe_)), "0.5.0");
  EXPECT_FALSE(fs::exists(previous));
}

TEST_F(InstallTest, RollbackWithoutPreviousChangesNothing) {
  EXPECT_THROW(Rollback(exe_, PreviousPath(exe_)), Error);
  EXPECT_EQ(RunProgram(exe_), "0.3.2");
  EXPECT_FALSE(fs::exists(FailedPath(exe_)));
}

TEST_F(InstallTest, InstallOfMissingExecutableFails) {
  EXPECT_THROW(Install(dir_.path() / "absent", base::AsBytes(NewProgram())), Error);
  EXPECT_FALSE(fs::exists(NewPath(dir_.path() / "absent")));
}

// What a start of whatever program sits at the executable path does: the
// start-up check with the version that program reports.
StartupResult StartOnce(const fs::path& exe, const fs::path& data, const base::Clock& clock) {
  return Startup(data, RunProgram(exe), exe, clock);
}

// Runs f in a child process that dies at `crash_at` the way a power cut
// would (no clean-up, no unwinding).
template <typename F>
void RunUntilCrash(Step crash_at, F&& f) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    f([crash_at](Step s) {
      if (s == crash_at) ::_exit(0);
    });
    ::_exit(1);  // finished without reaching the crash point
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the crash point was never reached";
}

TEST_F(InstallTest, CrashDuringStageRecovers) {
  struct Case {
    Step crash_at;
    const char* runs_after;  // the version at the executable path after the crash
    StartupOutcome first_start;
  } cases[] = {
      {Step::kNewWritten, "0.3.2", StartupOutcome::kNothing},
      {Step::kPreviousSaved, "0.3.2", StartupOutcome::kNothing},
      {Step::kSwapped, "0.4.0", StartupOutcome::kTrialStart},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.crash_at));
    base::WriteFileAtomic(exe_, Program("0.3.2"));
    ::chmod(exe_.c_str(), 0700);
    fs::remove(PreviousPath(exe_));
    RemoveMarker(data_);

    RunUntilCrash(tc.crash_at, [&](StepHook hook) { Apply(base::AsBytes(NewProgram()), Inputs(hook)); });
    EXPECT_EQ(RunProgram(exe_), tc.runs_after);
    StartupResult r = StartOnce(exe_, data_, clock_);
    EXPECT_EQ(r.outcome, tc.first_start);
    EXPECT_FALSE(r.error.has_value());
    // Either way the hub is in a settled state: the old program with no
    // marker, or the new one on trial.
    EXPECT_EQ(ReadMarker(data_).has_value(), tc.first_start == StartupOutcome::kTrialStart);
    // A later install starts clean over any leftovers.
    if (tc.first_start == StartupOutcome::kNothing) {
      Apply(base::AsBytes(NewProgram()), Inputs());
      EXPECT_EQ(RunProgram(exe_), "0.4.0");
      EXPECT_EQ(RunProgram(PreviousPath(exe_)), "0.3.2");
    }
  }
}

TEST_F(InstallTest, CrashDuringRollbackRecovers) {
  for (Step crash_at : {Step::kFailedSaved, Step::kRestored}) {
    SCOPED_TRACE(static_cast<int>(crash_at));
    base::WriteFileAtomic(exe_, Program("0.3.2"));
    ::chmod(exe_.c_str(), 0700);
    Apply(base::AsBytes(NewProgram()), Inputs());
    ASSERT_EQ(StartOnce(exe_, data_, clock_).outcome, StartupOutcome::kTrialStart);
    clock_.Advance(std::chrono::seconds(61));

    // The start that rolls back dies inside the rollback.
    RunUntilCrash(crash_at, [&](StepHook hook) { Startup(data_, "0.4.0", exe_, clock_, hook); });
    // Whatever runs next settles it: a marker for a version that is not
    // running is dropped, one for the running version rolls back again.
    StartupResult r = StartOnce(exe_, data_, clock_);
    EXPECT_FALSE(r.error.has_value()) << r.error->what();
    EXPECT_EQ(RunProgram(exe_), "0.3.2");
    EXPECT_FALSE(ReadMarker(data_).has_value());
    EXPECT_EQ(RunProgram(FailedPath(exe_)), "0.4.0");
    clock_.Set(1'700'000'000'000);
  }
}

TEST_F(InstallTest, StartupTrialTable) {
  const int64_t staged = clock_.NowMs();
  const std::string other_exe = (dir_.path() / "other" / "tavrel").string();
  struct Case {
    const char* name;
    std::string to;
    int64_t starts;
    bool started_at_staging;  // an earlier start was at the staging time
    int64_t age_ms;           // now, after staging
    StartupOutcome outcome;
    int64_t starts_after;  // written back; -1 when the marker is gone
    const char* program_after;
    std::string exe = "";       // the marker's exe; empty: the running program
    std::string previous = "";  // the marker's previous; empty: exe + ".previous"
  } cases[] = {
      {"first start", "0.4.0", 0, false, 1'000, StartupOutcome::kTrialStart, 1, "0.4.0"},
      {"first start an hour after staging", "0.4.0", 0, false, 3'600'000, StartupOutcome::kTrialStart, 1, "0.4.0"},
      {"fourth start at 30 s", "0.4.0", 3, true, 30'000, StartupOutcome::kTrialStart, 4, "0.4.0"},
      {"at exactly 60 s", "0.4.0", 1, true, 60'000, StartupOutcome::kTrialStart, 2, "0.4.0"},
      {"clock moved back", "0.4.0", 1, true, -3'600'000, StartupOutcome::kTrialStart, 2, "0.4.0"},
      {"fifth start", "0.4.0", 4, true, 30'000, StartupOutcome::kRolledBack, -1, "0.3.2"},
      {"61 s after the first start", "0.4.0", 1, true, 61'000, StartupOutcome::kRolledBack, -1, "0.3.2"},
      {"other version", "0.5.0", 0, false, 1'000, StartupOutcome::kNothing, -1, "0.4.0"},
      {"marker of another program", "0.4.0", 4, true, 30'000, StartupOutcome::kNothing, -1, "0.4.0", other_exe},
      {"previous elsewhere", "0.4.0", 4, true, 30'000, StartupOutcome::kNothing, -1, "0.4.0", "", other_exe},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::WriteFileAtomic(exe_, Program("0.3.2"));
    ::chmod(exe_.c_str(), 0700);
    Apply(base::AsBytes(NewProgram()), Inputs());
    Marker m = *ReadMarker(data_);
    m.to = tc.to;
    m.starts = tc.starts;
    if (tc.started_at_staging) m.first_start_ms = staged;
    if (!tc.exe.empty()) m.exe = tc.exe;
    if (!tc.previous.empty()) m.previous = tc.previous;
    WriteMarker(data_, m);
    clock_.Set(staged + tc.age_ms);

    StartupResult r = Startup(data_, "0.4.0", exe_, clock_);
    EXPECT_EQ(r.outcome, tc.outcome);
    EXPECT_FALSE(r.error.has_value());
    ASSERT_TRUE(r.marker.has_value());
    auto after = ReadMarker(data_);
    if (tc.starts_after < 0) {
      EXPECT_FALSE(after.has_value());
    } else {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->starts, tc.starts_after);
      EXPECT_EQ(r.marker->starts, tc.starts_after);
    }
    EXPECT_EQ(RunProgram(exe_), tc.program_after);
    EXPECT_FALSE(fs::exists(other_exe));
    clock_.Set(staged);
    RemoveMarker(data_);
  }
}

TEST_F(InstallTest, StartupWithoutOrWithBrokenMarker) {
  EXPECT_EQ(Startup(data_, "0.3.2", exe_, clock_).outcome, StartupOutcome::kNothing);
  for (const char* text : {"", "{", "[]", R"({"from":"0.3.2","to":""})", R"({"to":7})", "\xff"}) {
    base::WriteFileAtomic(data_ / kMarkerFile, text);
    StartupResult r = Startup(data_, "0.3.2", exe_, clock_);
    EXPECT_EQ(r.outcome, StartupOutcome::kNothing) << text;
    EXPECT_FALSE(r.marker.has_value());
    // An unreadable marker is left for a person to look at.
    EXPECT_TRUE(fs::exists(data_ / kMarkerFile));
  }
  // A rollback whose previous program is gone reports it and drops the marker.
  WriteMarker(data_, {"0.3.2", "0.4.0", exe_.string(), PreviousPath(exe_).string(), 0, 4});
  StartupResult r = Startup(data_, "0.4.0", exe_, clock_);
  EXPECT_EQ(r.outcome, StartupOutcome::kRolledBack);
  EXPECT_TRUE(r.error.has_value());
  EXPECT_FALSE(fs::exists(data_ / kMarkerFile));
  EXPECT_EQ(RunProgram(exe_), "0.3.2");
}

}  // namespace
}  // namespace tavrel::release
