#include "srp/srp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/ids.h"
#include "base/json.h"

namespace tavrel::srp {
namespace {

using base::Bytes;

const std::string kUser = "tavrel";

// Runs the independent Python client and returns its JSON answer.
json::Json RunClient(const std::string& variant, const std::string& code, const Bytes& salt, const Bytes& b_pub) {
  std::string cmd = "/usr/bin/python3 " TAVREL_TESTDATA "/srp_client.py " + variant + " " + kUser + " " + code +
                    " " + base::HexEncode(salt) + " " + base::HexEncode(b_pub);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error("client failed: " + out);
  return json::Parse(out);
}

Bytes Hex(const json::Json& j, const char* key) { return *base::HexDecode(j.at(key).get<std::string>()); }

// A server whose B has a leading zero byte, so clients that drop padding
// are caught.
Server ServerWithShortB(const Bytes& salt, const Bytes& verifier) {
  for (;;) {
    Server s = Group::Default().NewServer(kUser, salt, verifier, base::RandomBytes(32));
    if (s.B()[0] == 0) return s;
  }
}

TEST(Srp, GroupShape) {
  const Group& g = Group::Default();
  EXPECT_EQ(g.Size(), 384u);
  EXPECT_EQ(g.N().front(), 0xff);
  EXPECT_EQ(g.N().back(), 0xff);
}

TEST(Srp, AgreesWithIndependentClient) {
  const Group& g = Group::Default();
  Bytes salt = base::RandomBytes(32);
  Bytes verifier = g.Verifier(kUser, "04718263", salt);
  Server server = g.NewServer(kUser, salt, verifier, base::RandomBytes(32));
  ASSERT_EQ(server.B().size(), 384u);

  json::Json c = RunClient("ok", "04718263", salt, server.B());
  EXPECT_EQ(Hex(c, "verifier"), verifier);
  SessionKeys keys = server.Verify(Hex(c, "A"), Hex(c, "M1"));
  EXPECT_EQ(keys.key, Hex(c, "K"));
  EXPECT_EQ(keys.server_proof, Hex(c, "M2"));
}

TEST(Srp, WrongCodeOrDeviantClientDoesNotMatch) {
  const Group& g = Group::Default();
  Bytes salt = base::RandomBytes(32);
  Bytes verifier = g.Verifier(kUser, "55123409", salt);
  struct Case {
    const char* variant;
    const char* code;
  } cases[] = {{"ok", "55123408"}, {"g1", "55123409"}, {"unpadded", "55123409"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.variant);
    Server server = ServerWithShortB(salt, verifier);
    json::Json c = RunClient(tc.variant, tc.code, salt, server.B());
    try {
      server.Verify(Hex(c, "A"), Hex(c, "M1"));
      ADD_FAILURE() << "proof accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kProofMismatch)) << e.what();
    }
  }
}

// One client run against a server of a fixed secret; Server() makes that
// server again (the same B) for each attempt, as each Server verifies once.
struct Attempt {
  explicit Attempt(const std::string& code)
      : salt(base::RandomBytes(32)),
        verifier(Group::Default().Verifier(kUser, code, salt)),
        secret(base::RandomBytes(32)),
        client(RunClient("ok", code, salt, Server().B())),
        a(Hex(client, "A")),
        m1(Hex(client, "M1")) {}
  srp::Server Server() const { return Group::Default().NewServer(kUser, salt, verifier, secret); }

  Bytes salt, verifier, secret;
  json::Json client;
  Bytes a, m1;
};

TEST(Srp, ProofMismatch) {
  Attempt run("12345670");
  Bytes flipped = run.m1;
  flipped[17] ^= 0x08;
  Bytes longer = run.m1;
  longer.push_back(0);
  Bytes shorter(run.m1.begin(), run.m1.end() - 1);
  for (const Bytes& bad : {flipped, longer, shorter, Bytes{}}) {
    try {
      run.Server().Verify(run.a, bad);
      ADD_FAILURE() << "proof of " << bad.size() << " bytes accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kProofMismatch)) << e.what();
      EXPECT_STREQ(e.what(), "srp: proof does not match");
    }
  }
  EXPECT_EQ(run.Server().Verify(run.a, run.m1).key, Hex(run.client, "K"));
}

// A Server checks one proof: a second call, after a success or a failure,
// is refused without another look at the proof.
TEST(Srp, ServerVerifiesOnce) {
  Attempt run("24681357");
  Server ok = run.Server();
  EXPECT_EQ(ok.Verify(run.a, run.m1).key, Hex(run.client, "K"));
  Server wrong = run.Server();
  EXPECT_THROW(wrong.Verify(run.a, Bytes(32, 0)), Error);
  Server moved = run.Server();
  EXPECT_THROW(moved.Verify(Bytes(384, 0), run.m1), Error);
  Server taken = std::move(moved);
  Server unused = run.Server();
  Server took_unused = std::move(unused);
  for (Server* s : {&ok, &wrong, &taken, &unused}) {
    try {
      s->Verify(run.a, run.m1);
      ADD_FAILURE() << "verified twice";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kServerUsed)) << e.what();
    }
  }
  EXPECT_EQ(took_unused.Verify(run.a, run.m1).key, Hex(run.client, "K"));
}

TEST(Srp, NewServerRefusesWeakSecrets) {
  const Group& g = Group::Default();
  Bytes salt = base::RandomBytes(32);
  Bytes verifier = g.Verifier(kUser, "13572468", salt);
  Bytes one(32, 0);
  one.back() = 1;
  struct Case {
    const char* name;
    Bytes secret;
  } cases[] = {{"empty", {}}, {"31 bytes", base::RandomBytes(31)}, {"32 zero bytes", Bytes(32, 0)},
               {"64 zero bytes", Bytes(64, 0)}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    try {
      g.NewServer(kUser, salt, verifier, tc.secret);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kWeakSecret)) << e.what();
    }
  }
  EXPECT_EQ(g.NewServer(kUser, salt, verifier, one).B().size(), 384u);
}

Bytes Plus(const Bytes& n, uint8_t add) {
  Bytes out = n;
  for (size_t i = out.size(); i-- > 0 && add != 0;) {
    unsigned sum = out[i] + add;
    out[i] = static_cast<uint8_t>(sum);
    add = static_cast<uint8_t>(sum >> 8);
  }
  return out;
}

TEST(Srp, InvalidPublicValues) {
  const Group& g = Group::Default();
  Bytes salt = base::RandomBytes(32);
  Bytes verifier = g.Verifier(kUser, "90817263", salt);
  auto fresh = [&] { return g.NewServer(kUser, salt, verifier, base::RandomBytes(32)); };
  const Bytes& n = g.N();
  Bytes n_plus_one = Plus(n, 1);  // N ends in 0xff: wraps into a carry that still fits
  Bytes one(384, 0);
  one.back() = 1;
  struct Case {
    const char* name;
    Bytes a;
  } cases[] = {
      {"383 bytes", Bytes(383, 7)},
      {"zero", Bytes(384, 0)},
      {"N", n},
      {"N+1", n_plus_one},
      {"385 bytes", Bytes(385, 1)},
      {"empty", {}},
      {"1 unpadded", {1}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    try {
      fresh().Verify(tc.a, Bytes(32, 0));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kInvalidPublicKey)) << e.what();
    }
  }
  // A = 1 passes the range check and fails only on the proof.
  try {
    fresh().Verify(one, Bytes(32, 0));
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kProofMismatch)) << e.what();
  }
  // The verifier goes through the same check.
  for (const Bytes& v : {Bytes(383, 1), Bytes(384, 0), n}) {
    try {
      g.NewServer(kUser, salt, v, base::RandomBytes(32));
      ADD_FAILURE() << "verifier accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kInvalidPublicKey)) << e.what();
    }
  }
}

TEST(Srp, VerifierIsDeterministicAndPadded) {
  const Group& g = Group::Default();
  Bytes salt(32, 3), other(32, 4);
  Bytes v = g.Verifier(kUser, "31415926", salt);
  EXPECT_EQ(v.size(), 384u);
  EXPECT_EQ(g.Verifier(kUser, "31415926", salt), v);
  EXPECT_NE(g.Verifier(kUser, "31415926", other), v);
  // Find a salt whose verifier starts with a zero byte: still 384 bytes.
  for (uint32_t i = 0;; ++i) {
    Bytes s = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
    Bytes vs = g.Verifier(kUser, "31415926", s);
    ASSERT_EQ(vs.size(), 384u);
    if (vs[0] == 0) break;
  }
}

TEST(Srp, PadLeftFills) {
  const Group& g = Group::Default();
  Bytes p = g.Pad(Bytes{0, 0, 5});
  ASSERT_EQ(p.size(), 384u);
  EXPECT_EQ(p.back(), 5);
  EXPECT_EQ(p[382], 0);
  EXPECT_EQ(g.Pad(g.N()), g.N());
}

}  // namespace
}  // namespace tavrel::srp
