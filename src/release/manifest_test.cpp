#include "release/manifest.h"

#include <gtest/gtest.h>

#include "release/test_release_key.h"
#include "release/test_util.h"

namespace tavrel::release {
namespace {

using testing::ExpectCode;
using testing::ReleaseKey;

Manifest Sample(const ReleaseKey& key) {
  Manifest m;
  m.version = "0.4.0";
  m.notes = "Faster live view";
  m.artifacts["windows/amd64"] = key.ArtifactFor("program", "https://example.invalid/tavrel.exe");
  m.artifacts["linux/amd64"] = key.ArtifactFor("program", "https://example.invalid/tavrel");
  return m;
}

TEST(ReleaseKey, Parse) {
  ReleaseKey key;
  EXPECT_EQ(Key(key.PublicText()), key.Public());
  EXPECT_EQ(Key("  " + key.PublicText() + "\n"), key.Public());
  std::string text = key.PublicText();
  for (const std::string& bad : {std::string(), std::string("  "), text.substr(0, 43), text + "AAAA",
                                 base::Base64Encode(base::Bytes(31, 1)), std::string("not base64!")}) {
    ExpectCode("no_release_key", [&] { Key(bad); }, bad);
  }
  // Whatever the build put in, it is either empty or a usable key.
  if (!BuiltInKeyText().empty()) {
    EXPECT_NO_THROW(Key(BuiltInKeyText()));
  }
}

TEST(Envelope, OpensSignedManifest) {
  ReleaseKey key;
  Manifest m = Sample(key);
  Manifest back = Open(key.Envelope(m.ToJson()), key.Public());
  EXPECT_EQ(back.version, "0.4.0");
  EXPECT_EQ(back.notes, "Faster live view");
  ASSERT_EQ(back.artifacts.size(), 2u);
  EXPECT_EQ(back.artifacts.at("windows/amd64").sha256, m.artifacts.at("windows/amd64").sha256);
  EXPECT_EQ(back.ToJson(), m.ToJson());
}

TEST(Envelope, Refusals) {
  ReleaseKey key, other;
  std::string payload = Sample(key).ToJson();
  std::string good = key.Envelope(payload);
  std::string payload64 = base::Base64Encode(base::AsBytes(payload));
  std::string sig64 = base::Base64Encode(key.Sign(payload));
  std::string changed = payload;
  changed[5] ^= 1;
  auto env = [](const std::string& p, const std::string& s) {
    return R"({"payload":")" + p + R"(","signature":")" + s + "\"}";
  };
  struct Case {
    const char* name;
    std::string envelope;
    const char* code;
  } cases[] = {
      {"extra key", R"({"payload":")" + payload64 + R"(","signature":")" + sig64 + R"(","version":"9.9.9"})",
       "bad_envelope"},
      {"empty payload", env("", sig64), "bad_envelope"},
      {"no payload", R"({"signature":")" + sig64 + "\"}", "bad_envelope"},
      {"payload not base64", env("%%%", sig64), "bad_envelope"},
      {"unpadded payload", env(base::Base64UrlEncode(base::AsBytes("{}")), sig64), "bad_envelope"},
      {"signature not base64", env(payload64, "!"), "bad_envelope"},
      {"not JSON", "payload", "bad_envelope"},
      {"trailing data", good + "x", "bad_envelope"},
      {"array", "[]", "bad_envelope"},
      {"payload changed", env(base::Base64Encode(base::AsBytes(changed)), sig64), "bad_signature"},
      {"other key", other.Envelope(payload), "bad_signature"},
      {"short signature", env(payload64, base::Base64Encode(base::Bytes(63, 1))), "bad_signature"},
      {"no signature", env(payload64, ""), "bad_signature"},
      {"signed non-JSON", key.Envelope("not json"), "bad_envelope"},
      {"signed bad version", key.Envelope(R"({"version":"1.2","artifacts":{}})"), "bad_envelope"},
      {"signed bad min_version", key.Envelope(R"({"version":"1.2.3","min_version":"x"})"), "bad_envelope"},
      {"signed wrong types", key.Envelope(R"({"version":"1.2.3","artifacts":{"a":{"size":"1"}}})"),
       "bad_envelope"},
      {"artifacts not an object", key.Envelope(R"({"version":"1.2.3","artifacts":[]})"), "bad_envelope"},
  };
  for (const Case& tc : cases) {
    ExpectCode(tc.code, [&] { Open(tc.envelope, key.Public()); }, tc.name);
  }
  // Keys of the manifest that this program does not read are ignored.
  EXPECT_EQ(Open(key.Envelope(R"({"version":"1.2.3","channel":"beta"})"), key.Public()).version, "1.2.3");
}

TEST(Manifest, Pick) {
  ReleaseKey key;
  Manifest m = Sample(key);
  Artifact a = m.Pick("0.3.2", "windows/amd64");
  EXPECT_EQ(a.url, "https://example.invalid/tavrel.exe");
  EXPECT_EQ(a.size, 7);

  ExpectCode("not_newer", [&] { m.Pick("0.4.0", "windows/amd64"); });
  ExpectCode("not_newer", [&] { m.Pick("0.5.0", "windows/amd64"); });
  ExpectCode("no_artifact", [&] { m.Pick("0.3.2", "darwin/arm64"); });
  m.artifacts["darwin/arm64"] = Artifact{};
  ExpectCode("no_artifact", [&] { m.Pick("0.3.2", "darwin/arm64"); });

  m.min_version = "0.3.5";
  try {
    m.Pick("0.3.2", "windows/amd64");
    ADD_FAILURE() << "picked";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), "min_version");
    EXPECT_STREQ(e.what(), "min_version: update to 0.3.5 first");
  }
  EXPECT_NO_THROW(m.Pick("0.3.5", "windows/amd64"));
}

TEST(Artifact, Check) {
  ReleaseKey key, other;
  const char bytes[] = "MZ\x90\0program bytes";  // holds a NUL byte
  const std::string program(bytes, sizeof bytes - 1);
  Artifact a = key.ArtifactFor(program, "https://x.invalid/p");
  EXPECT_NO_THROW(a.Check(base::AsBytes(program), key.Public()));
  Artifact upper = a;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NO_THROW(upper.Check(base::AsBytes(program), key.Public()));

  ExpectCode("bad_size", [&] { a.Check(base::AsBytes(program.substr(1)), key.Public()); });
  std::string altered = program;
  altered[0] = 'N';
  ExpectCode("bad_hash", [&] { a.Check(base::AsBytes(altered), key.Public()); });
  ExpectCode("bad_signature", [&] { a.Check(base::AsBytes(program), other.Public()); });
  Artifact garbled = a;
  garbled.signature = "***";
  ExpectCode("bad_signature", [&] { garbled.Check(base::AsBytes(program), key.Public()); });
}

}  // namespace
}  // namespace tavrel::release
