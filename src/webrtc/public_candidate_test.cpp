#include "webrtc/public_candidate.h"

#include <gtest/gtest.h>

#include "webrtc/listen_address.h"

namespace tavrel::webrtc {
namespace {

TransportAddress Addr(const char* ip, uint16_t port) { return *TransportAddress::Parse(ip, port); }

const std::vector<PublicCandidate> kUdp = {{"udp", Addr("203.0.113.7", 8555), Addr("192.168.1.20", 8555)}};

TEST(PublicCandidateTest, LinesCarryTheirPriorityAndTcpType) {
  EXPECT_EQ(CandidateLine("trpm1", "udp", Addr("203.0.113.7", 8555), Addr("192.168.1.20", 8555)),
            "a=candidate:trpm1 1 udp 1694498815 203.0.113.7 8555 typ srflx raddr 192.168.1.20 rport 8555");
  EXPECT_EQ(CandidateLine("trpm2", "tcp", Addr("203.0.113.7", 8555), Addr("192.168.1.20", 8555)),
            "a=candidate:trpm2 1 tcp 1684013055 203.0.113.7 8555 typ srflx raddr 192.168.1.20 rport 8555 tcptype passive");
  EXPECT_EQ(CandidateLine("trpm1", "udp", Addr("2001:db8::7", 8555), Addr("2001:db8::20", 8555)),
            "a=candidate:trpm1 1 udp 1694498815 2001:db8::7 8555 typ srflx raddr 2001:db8::20 rport 8555");
}

TEST(PublicCandidateTest, AddsAfterTheLastCandidateOfEachSectionThatHasOne) {
  const std::string line = "a=candidate:trpm1 1 udp 1694498815 203.0.113.7 8555 typ srflx raddr 192.168.1.20 rport 8555";
  struct Case {
    const char* name;
    std::string sdp;
    std::string want;
  } cases[] = {
      {"CrLfAudioAndVideo",
       "v=0\r\nm=audio 9 X 0\r\na=candidate:1 1 udp 1 192.168.1.20 8555 typ host\r\na=candidate:2 1 tcp 1 192.168.1.20 "
       "8555 typ host tcptype passive\r\na=end-of-candidates\r\nm=video 9 X 96\r\na=candidate:1 1 udp 1 192.168.1.20 "
       "8555 typ host\r\nm=application 9 X y\r\na=mid:2\r\n",
       "v=0\r\nm=audio 9 X 0\r\na=candidate:1 1 udp 1 192.168.1.20 8555 typ host\r\na=candidate:2 1 tcp 1 192.168.1.20 "
       "8555 typ host tcptype passive\r\n" + line + "\r\na=end-of-candidates\r\nm=video 9 X 96\r\na=candidate:1 1 udp 1 "
       "192.168.1.20 8555 typ host\r\n" + line + "\r\nm=application 9 X y\r\na=mid:2\r\n"},
      {"LfOnlyAndNoFinalLineEnd", "v=0\nm=video 9 X 96\na=candidate:1 1 udp 1 192.168.1.20 8555 typ host",
       "v=0\nm=video 9 X 96\na=candidate:1 1 udp 1 192.168.1.20 8555 typ host\n" + line + "\n"},
      {"SessionLevelCandidates", "v=0\r\na=candidate:1 1 udp 1 10.0.0.1 1 typ host\r\nm=video 9 X 96\r\n",
       "v=0\r\na=candidate:1 1 udp 1 10.0.0.1 1 typ host\r\n" + line + "\r\nm=video 9 X 96\r\n"},
      {"NoCandidateLinesUnchanged", "v=0\r\nm=video 9 X 96\r\na=mid:0\r\n", "v=0\r\nm=video 9 X 96\r\na=mid:0\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddCandidates(c.sdp, kUdp), c.want) << c.name;
  EXPECT_EQ(AddCandidates(cases[0].sdp, {}), cases[0].sdp) << "no candidates";
}

TEST(PublicCandidateTest, NumbersFoundationsInOrder) {
  std::vector<PublicCandidate> two = {kUdp[0], {"tcp", Addr("203.0.113.7", 8555), Addr("192.168.1.20", 8555)}};
  std::string out = AddCandidates("m=video 9 X 96\na=candidate:1 1 udp 1 192.168.1.20 8555 typ host\n", two);
  EXPECT_LT(out.find("trpm1 1 udp"), out.find("trpm2 1 tcp")) << out;
}

TEST(ListenAddressTest, PortOfTheListenAddress) {
  struct Case {
    const char* listen;
    uint16_t port;
  } cases[] = {{":8555", 8555}, {"0.0.0.0:9000", 9000}, {"[::]:8555", 8555}, {"", 0},
               {"hub.local", 0}, {"::1", 0},          {":http", 0},        {":70000", 0}, {"[::1", 0}};
  for (const auto& c : cases) EXPECT_EQ(ListenPort(c.listen), c.port) << c.listen;
}

}  // namespace
}  // namespace tavrel::webrtc
