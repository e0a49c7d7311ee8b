#include "pairing/seal.h"

#include <gtest/gtest.h>

#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "pairing/labels.h"
#include "testkit/process.h"

namespace tavrel::pairing {
namespace {

using base::AsBytes;

const base::Bytes kSecret(32, 5);
const base::Bytes kSession(16, 6);

PairingKeys Keys() { return DeriveKeys(kSecret, kSession); }

void ExpectRefused(const Sentinel& want, const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "not refused";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(want)) << e.what();
  }
}

TEST(Seal, LabelsMatchTheSharedFile) {
  auto text = base::ReadFile(TAVREL_TESTDATA "/labels.json");
  ASSERT_TRUE(text);
  json::Json file = json::Parse(*text);
  std::pair<const char*, std::string_view> labels[] = {
      {"srp_user", kSrpUser},         {"app_key", kAppKeyLabel},         {"worker_key", kWorkerKeyLabel},
      {"tls_binding", kTlsBindingLabel}, {"viewer_offer", kViewerOfferLabel}, {"viewer_api", kViewerApiLabel},
      {"channel_auth", kChannelAuthLabel},
  };
  ASSERT_EQ(file.size(), std::size(labels));
  for (const auto& [name, value] : labels) EXPECT_EQ(file.at(name).get<std::string>(), value) << name;
}

// The phone's side, written apart from ours with python3-cryptography and
// the labels of the shared file: it opens our reply, we open its message.
TEST(Seal, ExchangesWithAnIndependentPeer) {
  PairingKeys keys = Keys();
  const std::string hello = R"({"device_name":"phone"})";
  const std::string reply = R"({"worker_id":"w"})";
  base::Bytes worker_box = keys.worker.Seal(kSession, AsBytes(reply));
  testkit::Result r = testkit::Run({"/usr/bin/python3", TAVREL_TESTDATA "/seal_peer.py", base::HexEncode(kSecret),
                                    base::HexEncode(kSession), base::HexEncode(AsBytes(hello)),
                                    base::HexEncode(worker_box)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Json peer = json::Parse(r.out);
  ASSERT_TRUE(peer.at("worker_plaintext").is_string()) << "the peer could not open our reply";
  EXPECT_EQ(peer.at("worker_plaintext").get<std::string>(), base::HexEncode(AsBytes(reply)));
  auto app_box = base::HexDecode(peer.at("app_box").get<std::string>());
  ASSERT_TRUE(app_box);
  EXPECT_EQ(base::AsText(keys.app.Open(kSession, *app_box)), hello);
}

TEST(Seal, DeriveKeysDiffersPerDirectionAndIsStable) {
  auto sealed = [](SealingKey key) { return key.Seal(kSession, AsBytes("x")); };
  base::Bytes app = sealed(Keys().app);
  EXPECT_EQ(sealed(Keys().app), app);
  EXPECT_NE(sealed(Keys().worker), app);
  EXPECT_NE(sealed(DeriveKeys(kSecret, base::Bytes(16, 7)).app), app);
}

TEST(Seal, RoundTripAndRefusals) {
  base::Bytes sealed = Keys().app.Seal(kSession, AsBytes("{\"device_name\":\"phone\"}"));
  EXPECT_EQ(sealed.size(), 23u + kTagSize);
  EXPECT_EQ(base::AsText(Keys().app.Open(kSession, sealed)), "{\"device_name\":\"phone\"}");

  base::Bytes flipped = sealed;
  flipped[3] ^= 1;
  struct Case {
    const char* name;
    bool worker_key;
    base::Bytes ad;
    base::Bytes box;
  } cases[] = {
      {"wrong key", true, kSession, sealed},
      {"wrong additional data", false, base::Bytes(16, 7), sealed},
      {"no additional data", false, {}, sealed},
      {"altered", false, kSession, flipped},
      {"short box", false, kSession, base::Bytes(sealed.begin(), sealed.begin() + 15)},
      {"empty", false, kSession, {}},
      {"truncated tag", false, kSession, base::Bytes(sealed.begin(), sealed.end() - 1)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PairingKeys keys = Keys();
    SealingKey& key = tc.worker_key ? keys.worker : keys.app;
    ExpectRefused(kBadBox, [&] { key.Open(tc.ad, tc.box); });
  }
}

TEST(Seal, EmptyPlaintextIsJustTheTag) {
  base::Bytes ad = {1, 2, 3};
  base::Bytes sealed = Keys().worker.Seal(ad, {});
  ASSERT_EQ(sealed.size(), kTagSize);
  EXPECT_TRUE(Keys().worker.Open(ad, sealed).empty());
  ExpectRefused(kBadBox, [&] { Keys().worker.Open(base::Bytes{1, 2}, sealed); });
}

// The zero nonce is safe only while a key seals one message; opening is
// one try as well, even after a failure.
TEST(Seal, EachKeySealsOnceAndOpensOnce) {
  PairingKeys keys = Keys();
  base::Bytes box = keys.app.Seal(kSession, AsBytes("a"));
  ExpectRefused(kKeyUsed, [&] { keys.app.Seal(kSession, AsBytes("b")); });
  EXPECT_EQ(base::AsText(keys.app.Open(kSession, box)), "a");
  ExpectRefused(kKeyUsed, [&] { keys.app.Open(kSession, box); });

  ExpectRefused(kBadBox, [&] { keys.worker.Open(kSession, box); });
  ExpectRefused(kKeyUsed, [&] { keys.worker.Open(kSession, keys.worker.Seal(kSession, AsBytes("c"))); });

  PairingKeys fresh = Keys();
  SealingKey taken = std::move(fresh.app);
  ExpectRefused(kKeyUsed, [&] { fresh.app.Seal(kSession, AsBytes("d")); });
  ExpectRefused(kKeyUsed, [&] { fresh.app.Open(kSession, box); });
  EXPECT_EQ(base::AsText(taken.Open(kSession, box)), "a");
}

}  // namespace
}  // namespace tavrel::pairing
