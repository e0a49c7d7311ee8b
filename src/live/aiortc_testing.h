// A viewer written with python3-aiortc (a script of testdata/) in a
// network namespace of its own, whose offer an engine on the hub's side
// answers. The script writes <dir>/offer.sdp, reads <dir>/answer.sdp,
// appends what it sees to <dir>/state.txt and stops when <dir>/stop appears.
#pragma once

#include <openssl/sha.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "live/rtc_engine.h"
#include "live/rtc_testing.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/transport_testing.h"

namespace tavrel::live::testing {

// The SHA-256 of bytes in lower-case hex, as the peer scripts report units.
inline std::string Sha256Hex(const std::vector<uint8_t>& data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  std::string hex;
  for (uint8_t b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AiortcViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hosts_ = std::make_unique<webrtc::testing::TwoHosts>();
    engine_ = HubEngine(*hosts_);
  }
  void TearDown() override {
    std::ofstream(dir_ / "stop").close();
    peer_.reset();
    if (session_) session_->Close();
    if (engine_) engine_->Close();
  }

  // Starts testdata/<script> with the folder, `args` and the folder of
  // aiortc_signal.py, and answers its offer with a session of `options`;
  // with `answer`, the viewer gets what it makes of the opened session and
  // the offer instead of the session's own answer.
  void Open(const std::string& script, const std::vector<std::string>& args, SessionOptions options,
            const std::function<std::string(RtcSession&, const std::string& offer)>& answer = nullptr) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TAVREL_TESTDATA) + "/" + script, dir_.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((std::filesystem::path(TAVREL_TESTDATA).parent_path().parent_path() / "webrtc" / "testdata").string());
    peer_ = std::make_unique<testkit::Process>(hosts_->viewer, argv, (dir_ / "aiortc.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(dir_ / "offer.sdp"); }, std::chrono::seconds(30)))
        << peer_->Log();
    const std::string offer = ReadText(dir_ / "offer.sdp");
    session_ = engine_->OpenSession(offer, std::move(options));
    std::ofstream(dir_ / "answer.tmp") << (answer ? answer(*session_, offer) : session_->answer());
    std::filesystem::rename(dir_ / "answer.tmp", dir_ / "answer.sdp");
  }
  std::string State() { return ReadText(dir_ / "state.txt"); }

  testkit::TempDir dir_;
  std::unique_ptr<webrtc::testing::TwoHosts> hosts_;
  std::unique_ptr<RtcEngine> engine_;
  std::unique_ptr<testkit::Process> peer_;
  std::shared_ptr<RtcSession> session_;
};

}  // namespace tavrel::live::testing
