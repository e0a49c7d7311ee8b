#include "webrtc/turn_client.h"

#include <gtest/gtest.h>

#include "webrtc/turn_framing.h"

namespace tavrel::webrtc {
namespace {

class Recorder : public TurnClient::Listener {
 public:
  void OnTurnSend(std::span<const uint8_t> bytes) override { sent.emplace_back(bytes.begin(), bytes.end()); }
  void OnTurnAllocated(const TransportAddress& r, const TransportAddress&) override { relayed = r; }
  void OnTurnData(const TransportAddress& peer, std::span<const uint8_t> data) override {
    received.emplace_back(peer, std::vector<uint8_t>(data.begin(), data.end()));
  }
  void OnTurnFailed(const std::string& why) override { failure = why; }
  std::vector<std::vector<uint8_t>> sent;
  std::optional<TransportAddress> relayed;
  std::vector<std::pair<TransportAddress, std::vector<uint8_t>>> received;
  std::string failure;
};

const auto kKey = StunLongTermKey("hub", "realm", "secret");
const TransportAddress kRelayed = *TransportAddress::Parse("198.51.100.1", 49152);
const TransportAddress kPeer = *TransportAddress::Parse("10.0.0.2", 50000);

StunMessage Last(const Recorder& r) { return *StunMessage::Parse(r.sent.back()); }

std::vector<uint8_t> Reply(const StunMessage& request, StunClass cls, bool sign) {
  StunBuilder b(request.method(), cls, request.transaction_id());
  if (cls == StunClass::kError) {
    b.AddErrorCode(401, "Unauthorized");
    b.AddText(stun_attr::kRealm, "realm");
    b.AddText(stun_attr::kNonce, "nonce-1");
  } else if (request.method() == StunMethod::kAllocate) {
    b.AddXorAddress(stun_attr::kXorRelayedAddress, kRelayed);
    b.AddXorAddress(stun_attr::kXorMappedAddress, *TransportAddress::Parse("203.0.113.9", 40000));
    b.AddUint32(stun_attr::kLifetime, 600);
  }
  return sign ? b.Finish(kKey, false) : b.Finish({}, false);
}

TEST(TurnClientTest, AllocatesPermitsBindsAndRelays) {
  Recorder r;
  TurnClient client("hub", "secret", false, r);
  client.Start(0);
  ASSERT_EQ(Last(r).method(), StunMethod::kAllocate);
  EXPECT_FALSE(Last(r).HasIntegrity());
  client.Receive(Reply(Last(r), StunClass::kError, false), 0);
  auto authed = Last(r);
  EXPECT_EQ(authed.Text(stun_attr::kNonce), "nonce-1");
  EXPECT_TRUE(authed.CheckIntegrity(kKey));
  client.Receive(Reply(authed, StunClass::kSuccess, true), 0);
  ASSERT_EQ(client.state(), TurnClient::State::kReady);
  EXPECT_EQ(r.relayed, kRelayed);

  // Before the channel is bound, data goes in a Send indication.
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  client.Permit(kPeer, 0);
  ASSERT_GE(r.sent.size(), 2u);
  auto bind = Last(r);
  EXPECT_EQ(bind.method(), StunMethod::kChannelBind);
  ASSERT_TRUE(client.SendTo(kPeer, data));
  auto indication = Last(r);
  EXPECT_EQ(indication.method(), StunMethod::kSend);
  EXPECT_EQ(indication.XorAddress(stun_attr::kXorPeerAddress), kPeer);

  client.Receive(Reply(bind, StunClass::kSuccess, true), 0);
  ASSERT_TRUE(client.SendTo(kPeer, data));
  const auto& channel_data = r.sent.back();
  ASSERT_TRUE(IsChannelData(channel_data));
  EXPECT_EQ(channel_data.size() % 4, 0u);
  EXPECT_EQ(channel_data[3], data.size());

  // ChannelData from the server reaches the owner with the peer's address.
  std::vector<uint8_t> incoming = {channel_data[0], channel_data[1], 0, 2, 9, 9};
  client.Receive(incoming, 0);
  ASSERT_EQ(r.received.size(), 1u);
  EXPECT_EQ(r.received[0].first, kPeer);
  // A Data indication from a peer without permission is dropped.
  StunBuilder ind(StunMethod::kData, StunClass::kIndication, NewStunTransactionId());
  ind.AddXorAddress(stun_attr::kXorPeerAddress, *TransportAddress::Parse("192.0.2.66", 1));
  ind.Add(stun_attr::kData, data);
  client.Receive(ind.Finish({}, false), 0);
  EXPECT_EQ(r.received.size(), 1u);
  // Truncated ChannelData is dropped.
  std::vector<uint8_t> truncated = {channel_data[0], channel_data[1], 0, 9, 1};
  client.Receive(truncated, 0);
  EXPECT_EQ(r.received.size(), 1u);

  // The allocation is refreshed at half its lifetime (the unanswered
  // permission request retransmits meanwhile).
  auto refreshes = [&] {
    int n = 0;
    for (const auto& m : r.sent) {
      auto parsed = StunMessage::Parse(m);
      n += parsed && parsed->method() == StunMethod::kRefresh;
    }
    return n;
  };
  client.Tick(299'999);
  EXPECT_EQ(refreshes(), 0);
  client.Tick(300'000);
  EXPECT_EQ(refreshes(), 1);
}

TEST(TurnClientTest, EndlessStaleNoncesEndInFailure) {
  Recorder r;
  TurnClient client("hub", "secret", false, r);
  client.Start(0);
  auto stale = [](const StunMessage& request, const char* nonce) {
    StunBuilder b(request.method(), StunClass::kError, request.transaction_id());
    b.AddErrorCode(438, "Stale Nonce");
    b.AddText(stun_attr::kRealm, "realm");
    b.AddText(stun_attr::kNonce, nonce);
    return b.Finish({}, false);
  };
  client.Receive(stale(Last(r), "n1"), 0);
  EXPECT_EQ(Last(r).Text(stun_attr::kNonce), "n1");  // retried once with the new nonce
  const size_t sent = r.sent.size();
  client.Receive(stale(Last(r), "n2"), 0);
  EXPECT_EQ(r.sent.size(), sent);  // not again
  EXPECT_EQ(client.state(), TurnClient::State::kFailed);
  EXPECT_EQ(r.failure, "turn: 438 Stale Nonce");
}

TEST(TurnClientTest, FailsWhenServerNeverAnswers) {
  Recorder r;
  TurnClient client("hub", "secret", false, r);
  client.Start(0);
  for (int64_t t = 0; t <= 60'000 && client.state() != TurnClient::State::kFailed; t += 100) client.Tick(t);
  EXPECT_EQ(client.state(), TurnClient::State::kFailed);
  EXPECT_EQ(r.sent.size(), 7u);
  EXPECT_FALSE(r.failure.empty());
}

TEST(TurnFramerTest, CutsStreamIntoMessages) {
  auto stun = StunBuilder(StunMethod::kBinding, StunClass::kSuccess, NewStunTransactionId()).Finish({}, false);
  std::vector<uint8_t> channel = {0x40, 0x00, 0x00, 0x03, 7, 8, 9, 0};  // padded to four
  std::vector<uint8_t> stream = stun;
  stream.insert(stream.end(), channel.begin(), channel.end());
  TurnFramer f;
  // Fed one byte at a time, the same two messages come out.
  std::vector<std::vector<uint8_t>> out;
  for (uint8_t b : stream) {
    ASSERT_TRUE(f.Append({&b, 1}));
    while (auto m = f.Next()) out.push_back(*m);
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], stun);
  EXPECT_EQ(out[1], (std::vector<uint8_t>{0x40, 0x00, 0x00, 0x03, 7, 8, 9}));
  std::vector<uint8_t> garbage = {0x80, 0, 0, 0};
  TurnFramer g;
  g.Append(garbage);
  EXPECT_FALSE(g.Next());
  EXPECT_FALSE(g.Append(garbage));
}

}  // namespace
}  // namespace tavrel::webrtc
