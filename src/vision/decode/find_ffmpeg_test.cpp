#include "vision/decode/find_ffmpeg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testkit/error_text.h"
#include "testkit/tempdir.h"

namespace tavrel::decode {
namespace {

namespace fs = std::filesystem;

// A directory of fake programs, with PATH, TAVREL_FFMPEG and the current
// directory set for one test and put back after.
class FindFFmpegTest : public ::testing::Test {
 protected:
  FindFFmpegTest() {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    if (const char* e = std::getenv("TAVREL_FFMPEG")) old_env_ = e;
    old_cwd_ = fs::current_path();
    unsetenv("TAVREL_FFMPEG");
    setenv("PATH", "", 1);
    fs::current_path(dir_.path());
  }
  ~FindFFmpegTest() override {
    fs::current_path(old_cwd_);
    setenv("PATH", old_path_.c_str(), 1);
    if (old_env_)
      setenv("TAVREL_FFMPEG", old_env_->c_str(), 1);
    else
      unsetenv("TAVREL_FFMPEG");
  }
  // Makes dir/sub/name, executable or not; returns its absolute path.
  std::string Make(const std::string& sub, bool executable = true, const std::string& name = "ffmpeg") {
    const fs::path d = dir_.path() / sub;
    fs::create_directories(d);
    const fs::path f = d / name;
    std::ofstream(f) << "#!/bin/sh\n";
    chmod(f.c_str(), executable ? 0755 : 0644);
    return f.string();
  }

  testkit::TempDir dir_;

 private:
  std::string old_path_;
  std::optional<std::string> old_env_;
  fs::path old_cwd_;
};

TEST_F(FindFFmpegTest, TriesConfiguredThenEnvironmentThenPath) {
  const std::string configured = Make("configured");
  const std::string env = Make("env");
  const std::string on_path = Make("onpath");
  setenv("PATH", (dir_.path() / "onpath").c_str(), 1);
  setenv("TAVREL_FFMPEG", env.c_str(), 1);
  EXPECT_EQ(FindFFmpeg(configured), configured);
  EXPECT_EQ(FindFFmpeg(""), env);
  unsetenv("TAVREL_FFMPEG");
  EXPECT_EQ(FindFFmpeg(""), on_path);
  // An executable anywhere in the list wins over an earlier file that is not.
  const std::string plain = Make("plain", false);
  EXPECT_EQ(FindFFmpeg(plain), on_path);
  setenv("PATH", "", 1);
  EXPECT_EQ(FindFFmpeg(plain), plain);  // then an existing absolute file
}

// A relative path with a folder part is the file it names from the current
// directory, returned absolute; a bare name is never looked up there, nor
// through relative PATH entries.
TEST_F(FindFFmpegTest, ResolvesRelativePathsAgainstTheWorkingDirectory) {
  Make("");  // ./ffmpeg
  const std::string in_ff = Make("ff");
  setenv("PATH", ".:ff", 1);
  const Sentinel* s = nullptr;
  testkit::ErrorText([] { FindFFmpeg("ffmpeg"); }, &s);
  EXPECT_EQ(s, &kErrFFmpegNotFound);
  EXPECT_EQ(FindFFmpeg("ff/ffmpeg"), in_ff);
  EXPECT_EQ(FindFFmpeg("./ff/../ff/ffmpeg"), in_ff);
  setenv("TAVREL_FFMPEG", "ff/ffmpeg", 1);
  EXPECT_EQ(FindFFmpeg(""), in_ff);
  unsetenv("TAVREL_FFMPEG");
  // Not executable: still the existing file, as an absolute path would be.
  const std::string plain = Make("plain", false);
  EXPECT_EQ(FindFFmpeg("plain/ffmpeg"), plain);
  testkit::ErrorText([] { FindFFmpeg("missing/ffmpeg"); }, &s);
  EXPECT_EQ(s, &kErrFFmpegNotFound);
  // A planted file is refused however it is named.
  chmod(in_ff.c_str(), 0777);
  testkit::ErrorText([] { FindFFmpeg("ff/ffmpeg"); }, &s);
  EXPECT_EQ(s, &kErrFFmpegNotFound);
}

// A program that another user could have written is refused wherever it is
// found, so a planted ffmpeg never runs: each case names a file that would
// otherwise win, and the search falls through to the safe one on PATH.
TEST_F(FindFFmpegTest, RefusesProgramsOthersCouldHavePlanted) {
  const std::string safe = Make("safe");
  setenv("PATH", (dir_.path() / "safe").c_str(), 1);
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  const uid_t other = geteuid() == 0 ? 65534 : 0;  // nobody, or root when the test is not root
  for (const Case& c : {Case{"group-writable", 0775, geteuid()}, Case{"world-writable", 0757, geteuid()},
                        Case{"other-owner", 0755, geteuid() == 0 ? other : geteuid()}}) {
    const std::string planted = Make(c.name);
    chmod(planted.c_str(), c.mode);
    if (c.owner != geteuid()) {
      if (geteuid() != 0) continue;  // only root can give a file away
      ASSERT_EQ(chown(planted.c_str(), c.owner, 0), 0);
    }
    EXPECT_EQ(FindFFmpeg(planted), safe) << c.name;
    setenv("TAVREL_FFMPEG", planted.c_str(), 1);
    EXPECT_EQ(FindFFmpeg(""), safe) << c.name;
    unsetenv("TAVREL_FFMPEG");
  }
  // The same file made safe is taken.
  const std::string fixed = Make("group-writable");
  chmod(fixed.c_str(), 0755);
  EXPECT_EQ(FindFFmpeg(fixed), fixed);
}

}  // namespace
}  // namespace tavrel::decode
