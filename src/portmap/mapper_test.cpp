// The mapper's cycle, state, back-off, publication and stop against fake
// routers on loopback and a fake STUN function, on a fake clock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/big_endian.h"
#include "base/log.h"
#include "portmap/exchange.h"
#include "portmap/mapper.h"
#include "testkit/log_capture.h"
#include "testkit/netns.h"
#include "testkit/udp_responder.h"

namespace tavrel::portmap {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const Address kLoopback = boost::asio::ip::address_v4::loopback();

// How the fake router answers. PCP requests are version 2, NAT-PMP 0.
struct Router {
  int pcp_result = 0;       // -1: speaks NAT-PMP only
  int pcp_tcp_result = 0;
  uint32_t lifetime = 7200;
  std::string external = "198.51.100.20";
  int pmp_result = 5;       // NAT-PMP mapping result
};

class HttpFn : public HttpClient {
 public:
  HttpResponse Do(const Ctx&, const HttpRequest&) override {
    return {200, "<root><device><deviceType>x</deviceType></device></root>"};
  }
};

class MapperTest : public ::testing::Test {
 protected:
  void Start(Router r) {
    pmp_.reset();  // the old responder's thread reads router_
    router_ = r;
    pmp_ = std::make_unique<testkit::UdpResponder>([this](const Bytes& req) -> std::vector<Bytes> {
      if (silent_) return {};
      if (req[0] == 2) {
        if (router_.pcp_result < 0) return {{0, static_cast<uint8_t>(req[1] | 0x80), 0, 1}};
        Bytes a = req;
        a[1] |= 0x80;
        a[3] = static_cast<uint8_t>(req[36] == 6 ? router_.pcp_tcp_result : router_.pcp_result);
        base::Put32(a.data() + 4, base::Get32(req.data() + 4) == 0 ? 0 : router_.lifetime);
        const auto ext = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped,
                                                          boost::asio::ip::make_address_v4(router_.external));
        const auto b = ext.to_bytes();
        std::copy(b.begin(), b.end(), a.begin() + 44);
        return {a};
      }
      if (req.size() == 2) {
        Bytes a(12);
        a[1] = 128;
        base::Put32(a.data() + 8, boost::asio::ip::make_address_v4(router_.external).to_uint());
        return {a};
      }
      Bytes a(16);
      a[1] = req[1] + 128;
      base::Put16(a.data() + 2, static_cast<uint16_t>(router_.pmp_result));
      base::Put16(a.data() + 8, base::Get16(req.data() + 4));
      return {a};
    });
    const std::string ok = "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:5000/d\r\nST: InternetGatewayDevice\r\n\r\n";
    ssdp_ = std::make_unique<testkit::UdpResponder>(
        [ok](const Bytes&) -> std::vector<Bytes> { return {Bytes(ok.begin(), ok.end())}; });

    Config cfg;
    cfg.port = 8555;
    cfg.gateway = [this] {
      if (!gateway_ok_) throw Error("portmap: no IPv4 default route");
      return kLoopback;
    };
    cfg.local_addr = [this](const Address&) { return *ParseIp(local_); };
    cfg.pmp_port = pmp_->port();
    cfg.ssdp_to = "127.0.0.1:" + std::to_string(ssdp_->port());
    cfg.http = std::make_shared<HttpFn>();
    cfg.clock = &clock_;
    cfg.stun = [this](const Ctx&, Family) {
      ++stun_calls_;
      if (stun_.empty()) throw Error("portmap: no STUN server answered");
      return StunResult{{*ParseIp(stun_), 5000}, "endpoint_independent"};
    };
    cfg.ipv6 = [] { return false; };
    mapper_ = std::make_unique<Mapper>(cfg);
  }

  // The PCP MAP requests seen: lifetime of each.
  std::vector<uint32_t> PcpLifetimes() {
    std::vector<uint32_t> out;
    for (const auto& r : pmp_->Requests()) {
      if (r[0] == 2 && r.size() == 60) out.push_back(base::Get32(r.data() + 4));
    }
    return out;
  }

  Ctx Bounded() { return Ctx::In(20s); }

  Router router_;
  base::FakeClock clock_{1'700'000'000'000};
  bool gateway_ok_ = true;
  std::string local_ = "127.0.0.1";
  std::string stun_ = "198.51.100.20";
  std::atomic<int> stun_calls_{0};
  std::atomic<bool> silent_{false};  // the router answers nothing
  std::unique_ptr<testkit::UdpResponder> pmp_, ssdp_;
  std::unique_ptr<Mapper> mapper_;
};

TEST_F(MapperTest, NewReportIsOff) {
  Start({});
  const Report r = mapper_->GetReport();
  EXPECT_EQ(ToJson(r).dump(), R"({"ipv6":false,"upnp":{"state":"off"},"cgnat":null,"double_nat":null,)"
                               R"("stun_reflexive":null,"advertised":[]})");
  EXPECT_TRUE(mapper_->Candidates().empty());
}

TEST_F(MapperTest, GatewayFailureBacksOff) {
  Start({});
  gateway_ok_ = false;
  for (const auto want : {1min, 5min, 15min, 30min, 30min}) EXPECT_EQ(mapper_->Cycle(Bounded()), want);
  const Report r = mapper_->GetReport();
  EXPECT_EQ(MappingStateName(r.upnp.state), "failed");
  EXPECT_EQ(r.upnp.tried, (std::map<std::string, std::string>{{"gateway", "error"}}));
  EXPECT_FALSE(r.cgnat || r.double_nat || r.stun_reflexive);
  EXPECT_EQ(stun_calls_, 0);
  // A mapping resets the back-off.
  gateway_ok_ = true;
  EXPECT_EQ(mapper_->Cycle(Bounded()), 10min);
  gateway_ok_ = false;
  EXPECT_EQ(mapper_->Cycle(Bounded()), 1min);
}

TEST_F(MapperTest, MappedWithStunAgreementOffersCandidates) {
  Start({});
  EXPECT_EQ(mapper_->Cycle(Bounded()), 10min);
  const Report r = mapper_->GetReport();
  EXPECT_EQ(ToJson(r).dump(),
            R"({"ipv6":false,"upnp":{"state":"mapped","protocol":"pcp","gateway":"127.0.0.1",)"
            R"("external_ip":"198.51.100.20","port":8555,"tcp_port":8555,"transports":["udp","tcp"],)"
            R"("expires_at":1700007200},"cgnat":false,"double_nat":false,"stun_reflexive":"198.51.100.20",)"
            R"("nat_mapping":"endpoint_independent","advertised":["udp 198.51.100.20:8555","tcp 198.51.100.20:8555"],)"
            R"("checked_at":1700000000})");
  ASSERT_EQ(mapper_->Candidates().size(), 2u);
  EXPECT_EQ(mapper_->Candidates()[1].transport, "tcp");
  EXPECT_EQ(mapper_->Candidates()[1].local, (Endpoint{kLoopback, 8555}));
}

TEST_F(MapperTest, LeaseDecidesTheNextCycle) {
  struct Case {
    uint32_t lifetime;
    std::chrono::milliseconds delay;
    int64_t expires_at;
  };
  for (const Case c : {Case{10, 30s, 1'700'000'010}, Case{0, 10min, 0}, Case{120, 60s, 1'700'000'120}}) {
    Router r;
    r.lifetime = c.lifetime;
    Start(r);
    EXPECT_EQ(mapper_->Cycle(Bounded()), c.delay) << c.lifetime;
    EXPECT_EQ(mapper_->GetReport().upnp.expires_at, c.expires_at);
  }
}

TEST_F(MapperTest, RefusedAndUnsupported) {
  Router r;
  r.pcp_result = 2;
  r.pmp_result = 5;
  Start(r);
  EXPECT_EQ(mapper_->Cycle(Bounded()), 1min);
  const Report rep = mapper_->GetReport();
  EXPECT_EQ(MappingStateName(rep.upnp.state), "refused");
  EXPECT_EQ(rep.upnp.tried, (std::map<std::string, std::string>{
                                {"pcp", "refused"}, {"nat-pmp", "unsupported"}, {"upnp", "unsupported"}}));
  // NAT-PMP told the external address before failing to map.
  EXPECT_EQ(rep.upnp.external_ip, "198.51.100.20");
  EXPECT_EQ(stun_calls_, 1);
}

TEST_F(MapperTest, CgnatAddressKnownFromARefusal) {
  Router r;
  r.pcp_result = -1;
  r.pmp_result = 2;
  r.external = "100.64.3.4";
  Start(r);
  mapper_->Cycle(Bounded());
  const Report rep = mapper_->GetReport();
  EXPECT_EQ(MappingStateName(rep.upnp.state), "refused");
  EXPECT_EQ(rep.upnp.external_ip, "100.64.3.4");
  EXPECT_EQ(rep.cgnat, true);
  EXPECT_EQ(rep.double_nat, true);
  EXPECT_TRUE(rep.advertised.empty());
}

TEST_F(MapperTest, StunDisagreementOffersNothing) {
  Router r;
  r.external = "203.0.113.9";
  Start(r);
  mapper_->Cycle(Bounded());
  const Report rep = mapper_->GetReport();
  EXPECT_EQ(MappingStateName(rep.upnp.state), "mapped");
  EXPECT_EQ(rep.cgnat, false);
  EXPECT_EQ(rep.double_nat, true);
  EXPECT_TRUE(mapper_->Candidates().empty());
}

TEST_F(MapperTest, TcpFailureLeavesUdpOnly) {
  Router r;
  r.pcp_tcp_result = 8;
  Start(r);
  mapper_->Cycle(Bounded());
  const Report rep = mapper_->GetReport();
  EXPECT_EQ(rep.upnp.transports, std::vector<std::string>{"udp"});
  EXPECT_EQ(rep.upnp.tcp_port, 0);
  EXPECT_EQ(mapper_->Candidates().size(), 1u);
}

TEST_F(MapperTest, RenewalReusesNoncesAndKickForcesStun) {
  Start({});
  mapper_->Cycle(Bounded());
  clock_.Advance(10min);
  mapper_->Cycle(Bounded());  // still inside the lease: no router traffic
  EXPECT_EQ(PcpLifetimes().size(), 2u);
  mapper_->ForceRenewal();
  const int calls = stun_calls_;
  mapper_->Cycle(Bounded());
  EXPECT_EQ(stun_calls_, calls + 1);
  const auto reqs = pmp_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(std::equal(reqs[0].begin() + 24, reqs[0].begin() + 36, reqs[2].begin() + 24));
}

TEST_F(MapperTest, LocalAddressChangeDeletesTheOldMapping) {
  Start({});
  mapper_->Cycle(Bounded());
  local_ = "127.0.0.2";
  mapper_->Cycle(Bounded());
  EXPECT_EQ(PcpLifetimes(), (std::vector<uint32_t>{7200, 7200, 0, 0, 7200, 7200}));
}

// A stop while a renewal waits on a silent router keeps the mapping the
// router holds, so the run's end still removes it.
TEST_F(MapperTest, StopDuringARenewalStillReleasesTheMapping) {
  Start({});
  mapper_->Cycle(Bounded());
  clock_.Advance(2h);
  silent_ = true;
  std::stop_source stop;
  std::jthread stopper([&] {
    testkit::WaitUntil([&] { return PcpLifetimes().size() > 2; }, 10s);
    stop.request_stop();
  });
  mapper_->Cycle(Ctx(stop.get_token()));
  stopper.join();
  silent_ = false;
  mapper_->Release();
  const auto lifetimes = PcpLifetimes();
  ASSERT_GE(lifetimes.size(), 5u);
  EXPECT_EQ(std::vector<uint32_t>(lifetimes.end() - 2, lifetimes.end()), (std::vector<uint32_t>{0, 0}));
}

TEST_F(MapperTest, RunCoalescesKicksAndReleasesAtStop) {
  Start({});
  mapper_->Kick();
  mapper_->Kick();
  std::jthread run([this](std::stop_token stop) { mapper_->Run(stop); });
  clock_.WaitForSleepers(1);
  EXPECT_EQ(PcpLifetimes().size(), 2u);  // one cycle: UDP and TCP
  EXPECT_EQ(MappingStateName(mapper_->GetReport().upnp.state), "mapped");
  run.request_stop();
  run.join();
  EXPECT_EQ(PcpLifetimes(), (std::vector<uint32_t>{7200, 7200, 0, 0}));
  EXPECT_EQ(MappingStateName(mapper_->GetReport().upnp.state), "off");
  EXPECT_TRUE(mapper_->GetReport().advertised.empty());
  EXPECT_TRUE(mapper_->Candidates().empty());
}

// A stop request during each wait of a run (PCP, NAT-PMP, SSDP, the UPnP
// description over HTTP, STUN) ends the run at once, and nothing is logged
// after it: fake routers that go silent at one step.
// A TCP listener on loopback that accepts connections and never answers.
class SilentTcp {
 public:
  SilentTcp() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("silent tcp: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
          const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) conns_.push_back(c);
          accepted_ = static_cast<int>(conns_.size());
        }
      }
    });
  }
  ~SilentTcp() {
    thread_.request_stop();
    thread_.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;  // owned by the thread until it is joined
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// The step at which the router falls silent; the steps before it decline
// at once.
enum class Silent { kPcp, kNatpmp, kSsdp, kUpnpHttp, kStun };

struct StopCase {
  const char* name;
  Silent silent;
  // How soon after the stop the run must have ended: the UDP waits wake at
  // once; libcurl sees a stop at its next progress call. Each silent wait
  // lasts well over its limit on its own (1.2 s to 10 s).
  std::chrono::milliseconds limit;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class MapperStopTest : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    const Silent silent = GetParam().silent;
    pmp_ = std::make_unique<testkit::UdpResponder>([silent](const Bytes& req) -> std::vector<Bytes> {
      if (req[0] == 2) {  // PCP: silent, or "this router speaks NAT-PMP only"
        if (silent == Silent::kPcp) return {};
        return {{0, static_cast<uint8_t>(req[1] | 0x80), 0, 1}};
      }
      if (silent == Silent::kNatpmp) return {};
      return {{0, static_cast<uint8_t>(req[1] + 128), 0, 5}};  // NAT-PMP: unsupported opcode
    });
    const std::string location = "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:" + std::to_string(http_.port()) +
                                 "/d\r\nST: InternetGatewayDevice\r\n\r\n";
    ssdp_ = std::make_unique<testkit::UdpResponder>([silent, location](const Bytes&) -> std::vector<Bytes> {
      if (silent == Silent::kSsdp) return {};
      return {Bytes(location.begin(), location.end())};
    });
    stun_ = std::make_unique<testkit::UdpResponder>([](const Bytes&) { return std::vector<Bytes>{}; });

    Config cfg;
    cfg.port = 8555;
    cfg.gateway = [] { return kLoopback; };
    cfg.local_addr = [](const Address&) { return kLoopback; };
    cfg.pmp_port = pmp_->port();
    cfg.ssdp_to = "127.0.0.1:" + std::to_string(ssdp_->port());
    cfg.http = NewHttpClient(10s);
    if (silent != Silent::kUpnpHttp) cfg.http = std::make_shared<NotFound>();
    cfg.stun_servers = {"127.0.0.1:" + std::to_string(stun_->port())};
    cfg.ipv6 = [] { return false; };
    mapper_ = std::make_unique<Mapper>(cfg);
  }

  // True once the router's silent step has the mapper's request.
  bool Waiting() {
    const auto asked = [this](uint8_t version) {
      const auto reqs = pmp_->Requests();
      return std::any_of(reqs.begin(), reqs.end(), [&](const Bytes& r) { return r[0] == version; });
    };
    switch (GetParam().silent) {
      case Silent::kPcp: return asked(2);
      case Silent::kNatpmp: return asked(0);
      case Silent::kSsdp: return !ssdp_->Requests().empty();
      case Silent::kUpnpHttp: return http_.accepted() > 0;
      case Silent::kStun: return !stun_->Requests().empty();
    }
    return false;
  }

  class NotFound : public HttpClient {
   public:
    HttpResponse Do(const Ctx&, const HttpRequest&) override { return {404, ""}; }
  };

  SilentTcp http_;
  std::unique_ptr<testkit::UdpResponder> pmp_, ssdp_, stun_;
  std::unique_ptr<Mapper> mapper_;
};

TEST_P(MapperStopTest, StopDuringTheWaitEndsTheRunQuietly) {
  log::SetLevel(log::Level::kDebug);
  testkit::LogCapture logs;
  std::jthread run([this](std::stop_token stop) { mapper_->Run(stop); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiting(); }, 10s));
  const size_t before = logs.Lines().size();
  const auto asked = std::chrono::steady_clock::now();
  run.request_stop();
  run.join();
  const auto took = std::chrono::steady_clock::now() - asked;
  log::SetLevel(log::Level::kInfo);
  EXPECT_LT(took, GetParam().limit) << GetParam().name;
  const auto lines = logs.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            std::vector<std::string>{})
      << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(EachWait, MapperStopTest,
                         ::testing::Values(StopCase{"pcp", Silent::kPcp, 300ms},
                                           StopCase{"natpmp", Silent::kNatpmp, 300ms},
                                           StopCase{"ssdp", Silent::kSsdp, 300ms},
                                           StopCase{"upnp_http", Silent::kUpnpHttp, 1500ms},
                                           StopCase{"stun", Silent::kStun, 300ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AddressTest, Classes) {
  struct Case {
    const char* addr;
    bool is_public, cgnat, global6;
  };
  const Case cases[] = {
      {"8.8.8.8", true, false, false},       {"100.64.3.4", false, true, false},
      {"100.128.0.1", true, false, false},   {"10.1.2.3", false, false, false},
      {"172.31.0.1", false, false, false},   {"192.168.0.1", false, false, false},
      {"127.0.0.1", false, false, false},    {"169.254.1.1", false, false, false},
      {"0.1.2.3", false, false, false},      {"192.0.0.8", false, false, false},
      {"198.19.0.1", false, false, false},   {"240.0.0.1", false, false, false},
      {"255.255.255.255", false, false, false}, {"224.0.0.1", false, false, false},
      {"::ffff:100.64.0.1", false, true, false}, {"2001:db8::1", false, false, false},
      {"2a00:1450::1", true, false, true},   {"fd00::1", false, false, false},
      {"fe80::1", false, false, false},      {"::1", false, false, false},
  };
  for (const auto& c : cases) {
    const Address a = boost::asio::ip::make_address(c.addr);
    EXPECT_EQ(IsPublic(a), c.is_public) << c.addr;
    EXPECT_EQ(IsCgnat(a), c.cgnat) << c.addr;
    EXPECT_EQ(IsGlobalIPv6(a), c.global6) << c.addr;
  }
}

}  // namespace
}  // namespace tavrel::portmap
