#include "actions/poster.h"

#include <gtest/gtest.h>

#include "actions/address_policy.h"

namespace tavrel::actions {
namespace {

using namespace std::chrono_literals;

TEST(AddressPolicyTest, JudgesEachRangeAndEmbeddedIPv4) {
  struct Case {
    const char* address;
    bool home;    // allow_public false
    bool public_; // allow_public true
  };
  const Case cases[] = {
      {"192.168.1.20", true, true},     {"10.0.0.1", true, true},          {"172.31.255.1", true, true},
      {"100.64.1.1", true, true},       {"fd12::1", true, true},           {"8.8.8.8", false, true},
      {"2606:4700::1", false, true},    {"127.0.0.1", false, false},       {"::1", false, false},
      {"169.254.169.254", false, false}, {"169.254.10.10", false, false},  {"fe80::1%1", false, false},
      {"fd00:ec2::254", false, false},  {"0.0.0.0", false, false},         {"::", false, false},
      {"0.1.2.3", false, false},        {"255.255.255.255", false, false}, {"224.0.0.1", false, false},
      {"ff02::1", false, false},
      // Embedded IPv4 decides: mapped, compatible, NAT64 (both prefixes),
      // 6to4 and Teredo.
      {"::ffff:10.0.0.1", true, true},  {"::ffff:127.0.0.1", false, false}, {"::10.0.0.1", true, true},
      {"::169.254.169.254", false, false}, {"64:ff9b::808:808", false, true}, {"64:ff9b::a00:1", true, true},
      {"64:ff9b:1::a9fe:a9fe", false, false}, {"2002:a9fe:a9fe::1", false, false}, {"2002:c0a8:0101::1", true, true},
      {"2001:0:4136:e378:8000:63bf:5601:5601", false, false},  // Teredo client 169.254.169.254... inverted
  };
  for (const auto& c : cases) {
    auto ip = base::ParseIp(c.address);
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(AddrAllowed(*ip, false), c.home) << c.address;
    EXPECT_EQ(AddrAllowed(*ip, true), c.public_) << c.address;
  }
  EXPECT_TRUE(AddrAllowed(*base::ParseIp("127.0.0.1"), false, true));
  EXPECT_EQ(Judged(*base::ParseIp("2001:0:4136:e378:8000:63bf:3fff:fdd2")).to_string(), "192.0.2.45");
}

TEST(PosterTest, RetryAfterReadsWholeSecondsOnly) {
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> want;
  };
  const Case cases[] = {{"3", 3s},        {" 2 ", 2s},  {"0", std::nullopt}, {"-1", std::nullopt},
                        {"abc", std::nullopt}, {"", std::nullopt}, {"99", 5s}, {"1.5", std::nullopt},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(RetryAfter(c.value), c.want) << c.value;
}

TEST(PosterTest, BackoffDoublesWithinAFifthEitherWay) {
  for (int i = 0; i < 200; ++i) {
    const auto first = Backoff(250ms, 1), second = Backoff(250ms, 2);
    EXPECT_GE(first, 200ms);
    EXPECT_LE(first, 300ms);
    EXPECT_GE(second, 400ms);
    EXPECT_LE(second, 600ms);
  }
}

TEST(PosterTest, ChimeBodyLeavesOutEmptyKindMethodAndDuration) {
  const rules::Vars vars{{"event", "smoke_alarm"}, {"event_id", "evt_1"}, {"camera_id", "c\"1"}, {"time", "t"},
                         {"kind", "in"},          {"duration_seconds", "12"}};
  EXPECT_EQ(ChimeBody(2, vars),
            "{\"sound\":2,\"event\":\"smoke_alarm\",\"event_id\":\"evt_1\",\"camera_id\":\"c\\\"1\",\"kind\":\"in\","
            "\"time\":\"t\",\"duration_seconds\":12}");
  EXPECT_EQ(ChimeBody(1, {{"duration_seconds", "-4"}}),
            "{\"sound\":1,\"event\":\"\",\"event_id\":\"\",\"camera_id\":\"\",\"time\":\"\"}");
  EXPECT_EQ(WithSound({}, 0).at("sound"), "");
  EXPECT_EQ(WithSound({}, 4).at("sound"), "4");
}

TEST(PosterTest, CanonicalHeaderNames) {
  EXPECT_EQ(CanonicalHeader("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeader("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeader("authorization"), "Authorization");
}

// Everything refused before a connection is made, so no server is needed.
TEST(PosterTest, RefusesBeforeConnecting) {
  struct Case {
    std::string url;
    bool allow_public;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://192.168.1.2/", false, "bad_url"},
      {"http://user:pw@192.168.1.2/", false, "bad_url"},
      {"http://127.0.0.1:9/", true, "blocked_address"},
      {"http://169.254.169.254/latest", true, "blocked_address"},
      {"http://[fd00:ec2::254]/", true, "blocked_address"},
      {"http://0.0.0.0/", true, "blocked_address"},
      {"http://255.255.255.255/", true, "blocked_address"},
      {"http://224.0.0.1/", true, "blocked_address"},
      {"http://8.8.8.8/", false, "blocked_address"},
      {"http://[64:ff9b::808:808]/", false, "blocked_address"},
      {"http://[::ffff:127.0.0.1]/", true, "blocked_address"},
  };
  Poster p;
  p.resolve = [](const base::Deadline&, const std::string&) -> std::vector<base::IpAddress> {
    ADD_FAILURE() << "literal hosts are not resolved";
    return {};
  };
  for (const auto& c : cases) {
    rules::Action a;
    a.kind = "http_post";
    a.url = c.url;
    a.allow_public = c.allow_public;
    const rules::Result r = p.Post(base::Deadline(), {}, a);
    EXPECT_EQ(r.error, c.error) << c.url;
    EXPECT_FALSE(r.ok);
  }
  rules::Action sound;
  sound.kind = "sound";
  sound.url = "http://192.168.1.2/";
  EXPECT_EQ(p.Post(base::Deadline(), {}, sound).error, "bad_url");  // the executor hands it over as http_post
}

TEST(PosterTest, ResolverAnswersDecideBeforeConnecting) {
  rules::Action a;
  a.kind = "http_post";
  a.url = "http://printer.home/{{person}}";
  Poster p;
  std::string asked;
  p.resolve = [&](const base::Deadline&, const std::string& host) {
    asked = host;
    return std::vector<base::IpAddress>{*base::ParseIp("127.0.0.1")};
  };
  EXPECT_EQ(p.Post(base::Deadline(), {{"person", "x"}}, a).error, "blocked_address");
  EXPECT_EQ(asked, "printer.home");
  p.resolve = [](const base::Deadline&, const std::string&) { return std::vector<base::IpAddress>{}; };
  EXPECT_EQ(p.Post(base::Deadline(), {}, a).error, "dns");
}

}  // namespace
}  // namespace tavrel::actions
