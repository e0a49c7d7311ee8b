// A viewer written with python3-aiortc (a script of testdata/) in a
// network namespace of its own, whose offer an engine on the hub's side
// answers. The script writes <dir>/offer.sdp, reads <dir>/answer.sdp,
// appends what it sees to <dir>/state.txt and stops when <dir>/stop appears.
#pragma once

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Starts the aiortc peer `script` (a path under the including package's
// testdata) in ns with its folder dir, `args` and the folder of
// aiortc_signal.py, and waits up to 30 s for its offer: the peer, and the
// offer or empty (with a test failure) when none came.
inline std::pair<std::unique_ptr<testkit::Process>, std::string> StartAiortcPeer(
    const testkit::Netns& ns, const std::filesystem::path& dir, const std::string& script,
    const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(TAVREL_TESTDATA) + "/" + script, dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back((std::filesystem::path(TAVREL_TESTDATA).parent_path().parent_path() / "webrtc" / "testdata").string());
  auto peer = std::make_unique<testkit::Process>(ns, argv, (dir / "aiortc.log").string());
  const bool offered =
      testkit::WaitUntil([&] { return std::filesystem::exists(dir / "offer.sdp"); }, std::chrono::seconds(30));
  EXPECT_TRUE(offered) << peer->Log();
  std::string offer = offered ? ReadText(dir / "offer.sdp") : "";
  return {std::move(peer), std::move(offer)};
}

// Hands the peer in dir its answer, whole.
inline void AnswerAiortcPeer(const std::filesystem::path& dir, const std::string& answer) {
  std::ofstream(dir / "answer.tmp") << answer;
  std::filesystem::rename(dir / "answer.tmp", dir / "answer.sdp");
}

// The batches state_peer.py reported on its channel `index` (its lines "msg
// <index> <batch>" of state.txt), in the order they came.
inline std::vector<nlohmann::json> StateBatches(const std::string& state, int index) {
  std::vector<nlohmann::json> out;
  std::istringstream in(state);
  const std::string prefix = "msg " + std::to_string(index) + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(nlohmann::json::parse(line.substr(prefix.size())));
  }
  return out;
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
    std::string offer;
    std::tie(peer_, offer) = StartAiortcPeer(hosts_->viewer, dir_.path(), script, args);
    if (offer.empty()) return;
    session_ = engine_->OpenSession(offer, std::move(options));
    AnswerAiortcPeer(dir_.path(), answer ? answer(*session_, offer) : session_->answer());
  }
  std::string State() { return ReadText(dir_ / "state.txt"); }
  // The owner's viewer with one "state" channel (state_peer.py, given as
  // Open takes its script); whether the channel opened within 30 s.
  bool OpenOwnerState(const std::string& state_peer) {
    std::ofstream(dir_ / "plan.json") << nlohmann::json{{"channels", {{{"label", "state"}}}}}.dump();
    SessionOptions o;
    o.owner = true;
    Open(state_peer, {}, std::move(o));
    return testkit::WaitUntil([&] { return State().find("open 0") != std::string::npos; }, std::chrono::seconds(30));
  }
  // Every message of the batches the peer's channel 0 received so far.
  std::vector<nlohmann::json> StateMessages() {
    std::vector<nlohmann::json> out;
    for (const auto& batch : StateBatches(State(), 0)) {
      for (const auto& m : batch.value("messages", nlohmann::json::array())) out.push_back(m);
    }
    return out;
  }

  testkit::TempDir dir_;
  std::unique_ptr<webrtc::testing::TwoHosts> hosts_;
  std::unique_ptr<RtcEngine> engine_;
  std::unique_ptr<testkit::Process> peer_;
  std::shared_ptr<RtcSession> session_;
};

}  // namespace tavrel::live::testing
