#include "pairing/messages.h"

#include <gtest/gtest.h>

namespace tavrel::pairing {
namespace {

TEST(Messages, WritesKeysInOrderUnpadded) {
  StartResponse s{{1, 2, 3, 4}, {0xfb, 0xff}, {0}, 4};
  EXPECT_EQ(s.ToJson(), R"({"session":"AQIDBA","salt":"-_8","B":"AA","attempts_left":4})");
  EXPECT_EQ((Box{{}, {0xff}}.ToJson()), R"({"box":"_w"})");
  EXPECT_EQ((Box{{1}, {0xff}}.ToJson()), R"({"session":"AQ","box":"_w"})");
  AppHello h{{4}, {5}, "phone", {6}, {}, ""};
  EXPECT_EQ(h.ToJson(), R"({"owner_public_key":"BA","owner_cert":"BQ","device_name":"phone","tls_seen":"Bg"})");
  h.owner_account_key = {7};
  h.account_id = "acc";
  EXPECT_EQ(h.ToJson(),
            R"({"owner_public_key":"BA","owner_cert":"BQ","device_name":"phone","tls_seen":"Bg",)"
            R"("owner_account_key":"Bw","account_id":"acc"})");
  EXPECT_EQ((WorkerHello{"w1", {1}, {2}, "Hub", 8444}.ToJson()),
            R"({"worker_id":"w1","worker_public_key":"AQ","worker_tls_cert":"Ag","name":"Hub","api_port":8444})");
}

TEST(Messages, RoundTrips) {
  StartResponse s{base::Bytes(16, 1), base::Bytes(32, 2), base::Bytes(384, 3), 9};
  StartResponse s2 = StartResponse::Parse(s.ToJson());
  EXPECT_EQ(s2.session, s.session);
  EXPECT_EQ(s2.b, s.b);
  EXPECT_EQ(s2.attempts_left, 9);
  VerifyRequest v{base::Bytes(16, 1), base::Bytes(384, 0xfe), base::Bytes(32, 0xfd)};
  VerifyRequest v2 = VerifyRequest::Parse(v.ToJson());
  EXPECT_EQ(v2.a, v.a);
  EXPECT_EQ(v2.m1, v.m1);
  EXPECT_EQ(VerifyResponse::Parse(VerifyResponse{base::Bytes(32, 4)}.ToJson()).m2, base::Bytes(32, 4));
  AppHello h{base::Bytes(65, 4), {1, 2}, "Anna's phone", base::Bytes(32, 8), base::Bytes(65, 4), "acc_1"};
  AppHello h2 = AppHello::Parse(h.ToJson());
  EXPECT_EQ(h2.device_name, h.device_name);
  EXPECT_EQ(h2.owner_account_key, h.owner_account_key);
  EXPECT_EQ(h2.account_id, "acc_1");
  WorkerHello w2 = WorkerHello::Parse(WorkerHello{"w", {1}, {2}, "n", 1}.ToJson());
  EXPECT_EQ(w2.api_port, 1);
}

TEST(Messages, BytesReading) {
  EXPECT_TRUE(Box::Parse(R"({"box":""})").box.empty());
  EXPECT_TRUE(Box::Parse(R"({"box":null,"session":null})").box.empty());
  EXPECT_EQ(Box::Parse(R"({"box":"-_8"})").box, (base::Bytes{0xfb, 0xff}));
  for (const char* bad : {R"({"box":"AQ=="})", R"({"box":"+/8"})", R"({"box":"AR"})", R"({"box":"A"})",
                          R"({"box":"AQ "})"}) {
    try {
      Box::Parse(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kNotBase64Url)) << bad << ": " << e.what();
      EXPECT_STREQ(e.what(), "pairing: not unpadded base64url");
    }
  }
}

TEST(Messages, BrokenInput) {
  const char* bad[] = {
      "",
      "[]",
      R"({"box":1})",
      R"({"box":"AQ"} x)",
      R"({"box":"AQ","extra":1})",
      R"({"owner_public_key":"BA","surprise":true})",
      R"({"attempts_left":"3"})",
      R"({"attempts_left":1.5})",
      "{\"box\":\"\xff\"}",
  };
  for (const char* text : bad) {
    EXPECT_THROW(Box::Parse(text), Error) << text;
  }
  EXPECT_THROW(AppHello::Parse(R"({"owner_public_key":"BA","surprise":true})"), Error);
  EXPECT_THROW(AppHello::Parse(R"({"device_name":7})"), Error);
  EXPECT_THROW(StartResponse::Parse(R"({"attempts_left":"3"})"), Error);
  EXPECT_THROW(WorkerHello::Parse(R"({"api_port":1e3})"), Error);
}

}  // namespace
}  // namespace tavrel::pairing
