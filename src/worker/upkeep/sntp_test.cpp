#include "worker/upkeep/sntp.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "testkit/udp_responder.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Bytes = testkit::UdpResponder::Bytes;

constexpr uint64_t kSent = 0xe8f0a1b200000001ull;
constexpr int64_t kT1 = 1'700'000'000'000'000'000;

void Put64(Bytes& b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + 7 - i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

// A server reply: mode 4, stratum 2, the origin echoed, the server's clock
// at `server_ns` on both its stamps.
Bytes Reply(uint64_t origin, int64_t server_ns) {
  Bytes b(48, 0);
  b[0] = 0x24;  // leap 0, version 4, mode 4
  b[1] = 2;
  Put64(b, 24, origin);
  Put64(b, 32, NtpFromUnixNs(server_ns));
  Put64(b, 40, NtpFromUnixNs(server_ns));
  return b;
}

TEST(Sntp, RequestIsVersion4ClientWithOurTransmitTime) {
  auto p = SntpRequest(kSent);
  EXPECT_EQ(p[0], 0x23);
  for (size_t i = 1; i < 40; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(Get64(Bytes(p.begin(), p.end()), 40), kSent);
}

TEST(Sntp, NtpTimeStampsRoundTrip) {
  const int64_t ns = 1'765'000'000'123'456'789;
  EXPECT_NEAR(static_cast<double>(UnixNsFromNtp(NtpFromUnixNs(ns))), static_cast<double>(ns), 2.0);
  EXPECT_EQ(NtpFromUnixNs(0) >> 32, 2'208'988'800u);
}

TEST(Sntp, Verdicts) {
  const int64_t t4 = kT1 + 20'000'000;  // 20 ms round trip
  const int64_t ahead = 300'000'000;   // the server 0.3 s ahead
  Bytes good = Reply(kSent, kT1 + 10'000'000 + ahead);
  struct Case {
    const char* name;
    Bytes reply;
    bool counts;
  } cases[] = {
      {"good", good, true},
      {"short", Bytes(good.begin(), good.begin() + 47), false},
      {"long", [&] { Bytes b = good; b.push_back(0); return b; }(), false},
      {"client mode", [&] { Bytes b = good; b[0] = 0x23; return b; }(), false},
      {"broadcast mode", [&] { Bytes b = good; b[0] = 0x25; return b; }(), false},
      {"kiss-o'-death", [&] { Bytes b = good; b[1] = 0; return b; }(), false},
      {"spoofed origin", Reply(kSent + 1, kT1 + ahead), false},
      {"no receive time", [&] { Bytes b = good; Put64(b, 32, 0); return b; }(), false},
      {"garbage", Bytes(48, 0xff), false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) {
    auto offset = SntpReplyOffset(c.reply, kSent, kT1, t4);
    EXPECT_EQ(offset.has_value(), c.counts) << c.name;
  }
  auto offset = SntpReplyOffset(good, kSent, kT1, t4);
  ASSERT_TRUE(offset);
  EXPECT_NEAR(static_cast<double>(offset->count()), static_cast<double>(ahead), 2.0);
}

int64_t NowNs() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(Sntp, AskingAServerGivesItsOffset) {
  for (int64_t ahead_ms : {300, -700, 5'000}) {
    testkit::UdpResponder server([&](const Bytes& req) -> std::vector<Bytes> {
      if (req.size() != 48 || req[0] != 0x23) return {};
      return {Reply(Get64(req, 40), NowNs() + ahead_ms * 1'000'000)};
    });
    auto offset = SntpOffset("127.0.0.1", server.port(), milliseconds(3000), {});
    EXPECT_NEAR(std::chrono::duration_cast<milliseconds>(offset).count(), ahead_ms, 50) << ahead_ms;
  }
}

TEST(Sntp, BadRepliesBeforeAGoodOneAreIgnored) {
  testkit::UdpResponder server([&](const Bytes& req) -> std::vector<Bytes> {
    const uint64_t origin = Get64(req, 40);
    Bytes kod = Reply(origin, NowNs());
    kod[1] = 0;
    return {Bytes(10, 1), Reply(origin + 1, NowNs()), kod, Reply(origin, NowNs() + 1'000'000'000)};
  });
  auto offset = SntpOffset("127.0.0.1", server.port(), milliseconds(3000), {});
  EXPECT_NEAR(std::chrono::duration_cast<milliseconds>(offset).count(), 1000, 50);
}

TEST(Sntp, OnlyBadRepliesGiveAnError) {
  testkit::UdpResponder server([&](const Bytes& req) -> std::vector<Bytes> {
    Bytes kod = Reply(Get64(req, 40), NowNs());
    kod[1] = 0;
    return {kod};
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(SntpOffset("127.0.0.1", server.port(), milliseconds(300), {}), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Sntp, AStopRequestEndsTheWait) {
  testkit::UdpResponder silent([](const Bytes&) { return std::vector<Bytes>{}; });
  std::stop_source stop;
  stop.request_stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(SntpOffset("127.0.0.1", silent.port(), milliseconds(10'000), stop.get_token()), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tavrel::worker
