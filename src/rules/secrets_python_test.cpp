// Sealed values against python-cryptography working from the documented
// layout only: it opens ours, and ours opens what it seals.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "rules/rule_json.h"
#include "rules/secrets.h"
#include "testkit/process.h"

namespace tavrel::rules {
namespace {

const std::vector<uint8_t> kKey = [] {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}();

std::string Peer(const std::string& verb, std::string_view aad, const std::string& value) {
  testkit::Result r = testkit::Run({"/usr/bin/python3", TAVREL_TESTDATA "/seal_peer.py", verb, base::HexEncode(kKey),
                                    base::HexEncode(base::AsBytes(aad)), value});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(SecretsPythonTest, ThePeerOpensOursAndOursOpensThePeers) {
  Secrets secrets(kKey);
  Rule r;
  r.id = "rule_00000000000000c1";
  Action a;
  a.kind = "http_post";
  a.url = "https://h/x";
  a.headers = {{"X-Api-Key", "k\u00e9y 1"}};
  r.actions = {a, a};
  using namespace std::string_literals;
  const std::string aad = "rule_00000000000000c1\0"s + "1\0"s + "x-api-key";
  std::string stored = secrets.Marshal(r);
  std::string sealed = json::Parse(stored)["actions"][1]["headers"]["X-Api-Key"].get<std::string>();
  EXPECT_EQ(Peer("open", aad, sealed), "k\u00e9y 1");

  json::Json doc = json::Parse(stored);
  doc["actions"][1]["headers"]["X-Api-Key"] = Peer("seal", aad, "from python");
  EXPECT_EQ(Unmarshal(json::Dump(doc), "", &secrets).actions[1].headers["X-Api-Key"], "from python");
}

}  // namespace
}  // namespace tavrel::rules
