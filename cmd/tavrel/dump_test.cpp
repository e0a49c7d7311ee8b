// dump as a user runs it: the console over the fake Mi Home provider, whose
// streams reach a real RTSP server in a camera network of the test's own.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/files.h"
#include "provider/rtsp/test_peer.h"
#include "scripted_mihome_testing.h"
#include "testkit/tempdir.h"

namespace tavrel::cmd {
namespace {

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<provider::rtsp::testing::CameraNet>(83);
    SaveSealedSession(dir_ / "data" / "session.json", {"1234567", "saved-token"});
  }
  testkit::Result Dump(const std::vector<std::string>& extra, const std::string& path = "/stream1") {
    const std::string cams =
        R"([{"did":"101","name":"Hall","model":"m1","region":"cn","ip":")" + net_->cam_ip + R"("}])";
    std::vector<std::string> argv = {"ip", "netns", "exec", net_->hub.name(), "env", "FAKE_CAMERAS=" + cams,
                                     "FAKE_RTSP=rtsp://" + net_->cam_ip + path, "sh", "-c",
                                     "cd " + dir_.path().string() + " && exec \"$0\" \"$@\"", TAVREL_FAKE_MIHOME,
                                     "dump", "-data", (dir_ / "data").string(), "-did", "101"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testkit::Run(argv, {}, std::chrono::seconds(60));
  }

  testkit::TempDir dir_;
  std::unique_ptr<provider::rtsp::testing::CameraNet> net_;
};

TEST_F(DumpTest, SavesTheVideoFromTheFirstKeyframe) {
  for (const std::string codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    auto server = net_->Rtsp({"--codec", codec, "--main", "/stream1"});
    auto r = Dump({"-t", "3s"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(r.out.rfind("connecting to Hall (m1) at " + net_->cam_ip + "...\nrecording " + codec + " to 101." +
                              codec + "\n",
                          0),
              0u)
        << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n([0-9]+) frames, ([0-9]+) bytes\n$"))) << r.out;
    const auto file = base::ReadFile(dir_ / ("101." + codec)).value_or("");
    EXPECT_EQ(std::to_string(file.size()), m[2].str());
    EXPECT_GT(std::stoi(m[1].str()), 10);
    EXPECT_EQ(file.substr(0, 4), std::string("\0\0\0\1", 4)) << "not Annex B";
  }
}

TEST_F(DumpTest, FailuresOfTheFileAndOfTheCamera) {
  auto server = net_->Rtsp({"--codec", "h264", "--main", "/stream1"});
  auto bad = Dump({"-t", "10s", "-o", (dir_ / "no" / "such" / "x.h264").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err.rfind("error: open " + (dir_ / "no" / "such" / "x.h264").string() + ": ", 0), 0u) << bad.err;
  auto none = Dump({"-did", "999"});
  EXPECT_EQ(none.err, "error: camera \"999\" not found\n");
  auto gone = Dump({"-t", "2s"}, "/nosuch");
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "101.h264"));
}

}  // namespace
}  // namespace tavrel::cmd
