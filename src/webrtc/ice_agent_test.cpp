#include "webrtc/ice_agent.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace tavrel::webrtc {
namespace {

const IceCredentials kHub{"hubU", "hub-password-0123456789"};
const IceCredentials kViewer{"viwU", "viewer-password-0123456"};

struct Sent {
  IceTuple tuple;
  StunMessage message;
};

class Recorder : public IceAgent::Listener {
 public:
  void OnIceSend(const IceTuple& tuple, std::span<const uint8_t> packet) override {
    sent.push_back({tuple, *StunMessage::Parse(packet)});
  }
  void OnIceState(IceState s) override { states.push_back(s); }
  void OnIceSelected(const IceTuple& t) override { selected.push_back(t); }
  std::vector<Sent> sent;
  std::vector<IceState> states;
  std::vector<IceTuple> selected;
};

// The viewer's side of the exchange, built by hand.
StunMessage ViewerCheck(bool use_candidate, const IceCredentials& hub = kHub, std::string_view pwd = kHub.pwd) {
  StunBuilder b(StunMethod::kBinding, StunClass::kRequest, NewStunTransactionId());
  b.AddText(stun_attr::kUsername, hub.ufrag + ":" + kViewer.ufrag);
  b.AddUint32(stun_attr::kPriority, 1853824767);
  b.AddUint64(stun_attr::kIceControlling, 42);
  if (use_candidate) b.AddFlag(stun_attr::kUseCandidate);
  return *StunMessage::Parse(b.Finish(base::AsBytes(pwd)));
}

StunMessage ViewerResponse(const StunMessage& request, const TransportAddress& mapped) {
  StunBuilder b(StunMethod::kBinding, StunClass::kSuccess, request.transaction_id());
  b.AddXorAddress(stun_attr::kXorMappedAddress, mapped);
  return *StunMessage::Parse(b.Finish(base::AsBytes(kViewer.pwd)));
}

class IceAgentTest : public ::testing::Test {
 protected:
  IceTuple path{{1, IceCandidateType::kHost, IceProtocol::kUdp}, *TransportAddress::Parse("10.0.0.2", 50000)};
  Recorder rec;
  int64_t now = 1000;
  IceAgent agent{kHub, kViewer, 7, rec, now};

  // The viewer checks with USE-CANDIDATE and answers our triggered check.
  void Connect() {
    agent.OnStun(ViewerCheck(true), path, now);
    ASSERT_EQ(rec.sent.size(), 2u);
    agent.OnStun(ViewerResponse(rec.sent[1].message, path.remote), path, now);
  }
};

TEST_F(IceAgentTest, AnswersCheckAndSelectsNominatedPairAfterOwnCheck) {
  agent.OnStun(ViewerCheck(true), path, now);
  ASSERT_EQ(rec.sent.size(), 2u);
  const auto& response = rec.sent[0].message;
  EXPECT_EQ(response.message_class(), StunClass::kSuccess);
  EXPECT_TRUE(response.CheckIntegrity(base::AsBytes(kHub.pwd)));
  EXPECT_EQ(response.XorAddress(stun_attr::kXorMappedAddress), path.remote);
  const auto& check = rec.sent[1].message;
  EXPECT_EQ(check.Text(stun_attr::kUsername), "viwU:hubU");
  EXPECT_TRUE(check.Has(stun_attr::kIceControlled));
  EXPECT_TRUE(check.CheckIntegrity(base::AsBytes(kViewer.pwd)));
  EXPECT_EQ(agent.state(), IceState::kChecking);
  EXPECT_FALSE(agent.selected());  // not before our own check succeeded

  agent.OnStun(ViewerResponse(check, path.remote), path, now);
  EXPECT_EQ(agent.state(), IceState::kConnected);
  ASSERT_TRUE(agent.selected());
  EXPECT_EQ(*agent.selected(), path);
  EXPECT_EQ(agent.selected_remote_type(), IceCandidateType::kPeerReflexive);
}

TEST_F(IceAgentTest, KnownRemoteCandidateKeepsItsType) {
  IceCandidate host;
  host.host = "10.0.0.2";
  host.port = 50000;
  agent.AddRemoteCandidate(host);
  Connect();
  EXPECT_EQ(agent.selected_remote_type(), IceCandidateType::kHost);
}

TEST_F(IceAgentTest, RefusesBadChecks) {
  struct Case {
    const char* name;
    StunMessage message;
    int code;
  } cases[] = {
      {"wrong password", ViewerCheck(true, kHub, "not-the-password"), 401},
      {"other ufrag", ViewerCheck(true, {"othr", kHub.pwd}), 401},
  };
  for (const auto& c : cases) {
    rec.sent.clear();
    agent.OnStun(c.message, path, now);
    ASSERT_EQ(rec.sent.size(), 1u) << c.name;
    EXPECT_EQ(rec.sent[0].message.ErrorCode()->code, c.code) << c.name;
  }
  EXPECT_EQ(agent.state(), IceState::kNew);
}

TEST_F(IceAgentTest, IgnoresResponsesOnAnotherPath) {
  agent.OnStun(ViewerCheck(true), path, now);
  IceTuple other = path;
  other.remote.port = 50001;
  agent.OnStun(ViewerResponse(rec.sent[1].message, path.remote), other, now);
  EXPECT_FALSE(agent.selected());
}

TEST_F(IceAgentTest, RetransmitsThenFailsUnansweredCheck) {
  agent.OnStun(ViewerCheck(false), path, now);
  ASSERT_EQ(rec.sent.size(), 2u);
  for (int i = 0; i < 6; ++i) agent.Tick(now += 500);
  EXPECT_EQ(rec.sent.size(), 8u);  // 1 response + 7 attempts
  for (size_t i = 2; i < rec.sent.size(); ++i) {
    EXPECT_EQ(rec.sent[i].message.transaction_id(), rec.sent[1].message.transaction_id());
  }
  agent.Tick(now += 500);
  EXPECT_EQ(rec.sent.size(), 8u);
}

TEST_F(IceAgentTest, FailsWithoutAnyPairInTime) {
  agent.Tick(now + 29'999);
  EXPECT_EQ(agent.state(), IceState::kNew);
  agent.Tick(now + 30'000);
  EXPECT_EQ(agent.state(), IceState::kFailed);
}

TEST_F(IceAgentTest, ConsentFreshness) {
  Connect();
  rec.sent.clear();
  // A consent check goes out within 4..6 s and keeps the path when answered.
  int64_t start = now;
  while (rec.sent.empty()) agent.Tick(now += 100);
  EXPECT_GE(now - start, 4000);
  EXPECT_LE(now - start, 6000);
  agent.OnStun(ViewerResponse(rec.sent.back().message, path.remote), path, now);
  EXPECT_EQ(agent.state(), IceState::kConnected);

  // Without answers: disconnected after 10 s, back on an answer, failed at 30 s.
  int64_t answered = now;
  while (agent.state() == IceState::kConnected) agent.Tick(now += 100);
  EXPECT_EQ(agent.state(), IceState::kDisconnected);
  EXPECT_EQ(now - answered, 10'000);
  agent.OnStun(ViewerResponse(rec.sent.back().message, path.remote), path, now);
  EXPECT_EQ(agent.state(), IceState::kConnected);
  answered = now;
  while (agent.state() != IceState::kFailed) agent.Tick(now += 100);
  EXPECT_EQ(now - answered, 30'000);
  EXPECT_EQ(rec.states, (std::vector<IceState>{IceState::kChecking, IceState::kConnected, IceState::kDisconnected,
                                               IceState::kConnected, IceState::kDisconnected, IceState::kFailed}));
}

TEST_F(IceAgentTest, RestartKeepsPathUntilNewNomination) {
  Connect();
  const IceCredentials hub2{"hub2", "hub2-password-012345678"};
  const IceCredentials viewer2{"viw2", "viewer2-password-012345"};
  agent.Restart(hub2, viewer2, now);
  EXPECT_EQ(agent.state(), IceState::kConnected);
  EXPECT_EQ(*agent.selected(), path);
  rec.sent.clear();
  agent.Tick(now += 20);
  ASSERT_EQ(rec.sent.size(), 1u);  // consent at once under the new credentials
  EXPECT_EQ(rec.sent[0].message.Text(stun_attr::kUsername), "viw2:hub2");
  // Old credentials no longer open a path.
  rec.sent.clear();
  agent.OnStun(ViewerCheck(true), path, now);
  EXPECT_EQ(rec.sent[0].message.ErrorCode()->code, 401);
}

TEST_F(IceAgentTest, RoleConflictAnswered487) {
  StunBuilder b(StunMethod::kBinding, StunClass::kRequest, NewStunTransactionId());
  b.AddText(stun_attr::kUsername, kHub.ufrag + ":" + kViewer.ufrag);
  b.AddUint64(stun_attr::kIceControlled, 1000);  // both controlled, theirs larger
  agent.OnStun(*StunMessage::Parse(b.Finish(base::AsBytes(kHub.pwd))), path, now);
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0].message.ErrorCode()->code, 487);
  EXPECT_EQ(agent.role(), IceRole::kControlled);
}

}  // namespace
}  // namespace tavrel::webrtc
