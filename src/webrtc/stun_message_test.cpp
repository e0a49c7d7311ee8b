#include "webrtc/stun_message.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "webrtc/ice_agent.h"

namespace tavrel::webrtc {
namespace {

std::vector<uint8_t> Hex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\n') clean += c;
  }
  return *base::HexDecode(clean);
}

// RFC 5769 §2.1: a request with USERNAME, MESSAGE-INTEGRITY and FINGERPRINT
// under the password "VOkJxbRl1RmTxUk/WvJxBt".
const std::vector<uint8_t> kRfc5769Request = Hex(
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf");

// RFC 5769 §2.2: a success response with an IPv4 XOR-MAPPED-ADDRESS.
const std::vector<uint8_t> kRfc5769Response = Hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");

TEST(StunMessageTest, ReadsRfc5769Vectors) {
  auto request = StunMessage::Parse(kRfc5769Request);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method(), StunMethod::kBinding);
  EXPECT_EQ(request->message_class(), StunClass::kRequest);
  EXPECT_EQ(request->Text(stun_attr::kUsername), "evtj:h6vY");
  EXPECT_EQ(request->Uint32(stun_attr::kPriority), 0x6e0001ffu);
  EXPECT_EQ(request->Uint64(stun_attr::kIceControlled), 0x932ff9b151263b36ull);
  EXPECT_TRUE(request->CheckIntegrity(base::AsBytes("VOkJxbRl1RmTxUk/WvJxBt")));

  auto response = StunMessage::Parse(kRfc5769Response);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->message_class(), StunClass::kSuccess);
  EXPECT_EQ(response->XorAddress(stun_attr::kXorMappedAddress)->ToString(), "192.0.2.1:32853");
  EXPECT_TRUE(response->CheckIntegrity(base::AsBytes("VOkJxbRl1RmTxUk/WvJxBt")));
}

TEST(StunMessageTest, IntegrityTable) {
  struct Case {
    const char* name;
    std::string build_key;
    std::string check_key;
    bool sign;
    bool want;
  } cases[] = {
      {"right key", "pwd-1", "pwd-1", true, true},
      {"wrong key", "pwd-1", "pwd-2", true, false},
      {"unsigned", "", "pwd-1", false, false},
  };
  for (const auto& c : cases) {
    StunBuilder b(StunMethod::kBinding, StunClass::kRequest, NewStunTransactionId());
    b.AddText(stun_attr::kUsername, "a:b");
    auto bytes = c.sign ? b.Finish(base::AsBytes(c.build_key)) : b.Finish();
    auto m = StunMessage::Parse(bytes);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->CheckIntegrity(base::AsBytes(c.check_key)), c.want) << c.name;
  }
}

TEST(StunMessageTest, RefusesDamagedMessages) {
  auto good = StunBuilder(StunMethod::kBinding, StunClass::kRequest, NewStunTransactionId())
                  .AddText(stun_attr::kUsername, "abcd:efgh")
                  .Finish(base::AsBytes("password"));
  ASSERT_TRUE(StunMessage::Parse(good));

  auto flipped_body = good;
  flipped_body[24] ^= 1;  // inside USERNAME: FINGERPRINT no longer matches
  auto wrong_cookie = good;
  wrong_cookie[4] ^= 0xFF;
  auto short_length = good;
  short_length[3] -= 4;
  auto long_attr = good;
  long_attr[23] = 0xFF;  // USERNAME length beyond the message
  auto top_bits = good;
  top_bits[0] |= 0x80;
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 19);

  for (const auto& bad : {flipped_body, wrong_cookie, short_length, long_attr, top_bits, truncated}) {
    EXPECT_FALSE(StunMessage::Parse(bad));
  }
  // An integrity check of a message changed after signing fails, even
  // without a FINGERPRINT to catch it first.
  auto unfingerprinted = StunBuilder(StunMethod::kBinding, StunClass::kRequest, NewStunTransactionId())
                             .AddText(stun_attr::kUsername, "abcd:efgh")
                             .Finish(base::AsBytes("password"), false);
  unfingerprinted[24] ^= 1;
  auto m = StunMessage::Parse(unfingerprinted);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->CheckIntegrity(base::AsBytes("password")));
}

TEST(StunMessageTest, RoundTripsAttributes) {
  auto id = NewStunTransactionId();
  auto v6 = *TransportAddress::Parse("2001:db8::7", 8555);
  auto bytes = StunBuilder(StunMethod::kAllocate, StunClass::kError, id)
                   .AddErrorCode(438, "Stale Nonce")
                   .AddXorAddress(stun_attr::kXorRelayedAddress, v6)
                   .AddFlag(stun_attr::kUseCandidate)
                   .AddUint32(stun_attr::kLifetime, 600)
                   .Finish();
  auto m = StunMessage::Parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method(), StunMethod::kAllocate);
  EXPECT_EQ(m->message_class(), StunClass::kError);
  EXPECT_EQ(m->transaction_id(), id);
  EXPECT_EQ(m->ErrorCode()->code, 438);
  EXPECT_EQ(m->ErrorCode()->reason, "Stale Nonce");
  EXPECT_EQ(m->XorAddress(stun_attr::kXorRelayedAddress), v6);
  EXPECT_TRUE(m->Has(stun_attr::kUseCandidate));
  EXPECT_EQ(m->Uint32(stun_attr::kLifetime), 600u);
  EXPECT_FALSE(m->Uint64(stun_attr::kLifetime));  // wrong size is absence
}

TEST(StunMessageTest, LongTermKeyIsMd5OfCredentials) {
  // md5sum of "user:realm:pass".
  EXPECT_EQ(base::HexEncode(StunLongTermKey("user", "realm", "pass")), "8493fbc53ba582fb4c044c456bdc40eb");
}

TEST(IceRoleConflictTest, Table) {
  auto request = [](uint16_t attr, uint64_t value) {
    auto bytes = StunBuilder(StunMethod::kBinding, StunClass::kRequest, NewStunTransactionId())
                     .AddUint64(attr, value)
                     .Finish();
    return *StunMessage::Parse(bytes);
  };
  struct Case {
    IceRole role;
    uint64_t ours;
    uint16_t attr;
    uint64_t theirs;
    IceConflict want;
  } cases[] = {
      {IceRole::kControlled, 5, stun_attr::kIceControlling, 9, IceConflict::kNone},
      {IceRole::kControlled, 9, stun_attr::kIceControlled, 5, IceConflict::kSwitchRole},
      {IceRole::kControlled, 9, stun_attr::kIceControlled, 9, IceConflict::kSwitchRole},
      {IceRole::kControlled, 5, stun_attr::kIceControlled, 9, IceConflict::kRespond487},
      {IceRole::kControlling, 9, stun_attr::kIceControlling, 5, IceConflict::kRespond487},
      {IceRole::kControlling, 5, stun_attr::kIceControlling, 9, IceConflict::kSwitchRole},
      {IceRole::kControlling, 5, stun_attr::kIceControlled, 9, IceConflict::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRoleConflict(c.role, c.ours, request(c.attr, c.theirs)), c.want)
        << static_cast<int>(c.role) << " " << c.ours << " vs " << c.theirs;
  }
}

}  // namespace
}  // namespace tavrel::webrtc
