#include "worker/upkeep/portmap_start.h"

#include <gtest/gtest.h>

#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

TEST(PortmapStart, MediaPortOfTheListenAddress) {
  const std::pair<const char*, uint16_t> cases[] = {
      {":8555", 8555},    {"0.0.0.0:8555", 8555}, {"[::1]:9000", 9000}, {":0", 0},     {"8555", 0},
      {"", 0},            {":65535", 65535},      {":65536", 0},        {":85a5", 0},   {":-1", 0},
      {"host:", 0},       {"[::1]", 0},
  };
  for (const auto& [listen, want] : cases) EXPECT_EQ(MediaPortOf(listen), want) << listen;
}

TEST(PortmapStart, ConnectivityWithoutAMapper) {
  portmap::Report off;
  off.ipv6 = true;
  const auto v6 = webrtc::TransportAddress::Parse("2001:db8::7", 8555);  // documentation range: not global
  const auto global = webrtc::TransportAddress::Parse("2a01:4f8::7", 8555);
  json::OrderedJson j = ConnectivityJson(off, {*v6});
  EXPECT_EQ(j.dump(),
            R"({"ipv6":true,"media_ipv6":false,"upnp":{"state":"off"},"cgnat":null,"double_nat":null,)"
            R"("stun_reflexive":null,"advertised":[]})");
  EXPECT_EQ(ConnectivityJson(off, {*v6, *global})["media_ipv6"], true);
}

// Port mapping off, or no fixed port: no mapper, and the status says "off".
TEST_F(CameraApiTest, ConnectivityIsOffWithoutAFixedMediaPort) {
  const auto c = Call("GET", "/v1/status").body["connectivity"];
  EXPECT_EQ(c["upnp"], json::Parse(R"({"state":"off"})"));
  EXPECT_EQ(c["advertised"], json::Json::array());
  EXPECT_EQ(c["cgnat"], nullptr);
}

}  // namespace
}  // namespace tavrel::worker
