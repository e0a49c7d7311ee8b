// The network probe's report and the kernel route dump reader.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "base/error.h"
#include "portmap/probe.h"
#include "portmap/route_dump.h"

namespace tavrel::portmap {
namespace {

using namespace std::chrono_literals;

TEST(ProbeTest, NoGatewayStillReportsStun) {
  ProbeHooks h;
  h.gateway = []() -> Address { throw Error("portmap: no IPv4 default route"); };
  h.stun = [](const Ctx&, Family f) -> StunResult {
    if (f == Family::kV6) throw Error("portmap: no STUN server answered");
    return {{*ParseIp("198.51.100.20"), 40000}, ""};
  };
  h.count_ipv6 = [] { return 2; };
  const ProbeResult r = Probe(Ctx::In(5s), {}, h);
  auto json = ToJson(r);
  // The order of errors depends on timing.
  auto errors = json["errors"].get<std::vector<std::string>>();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"gateway: portmap: no IPv4 default route",
                                              "stun ipv6: portmap: no STUN server answered"}));
  json.erase("errors");
  EXPECT_EQ(json.dump(2), R"({
  "pcp": "",
  "nat_pmp": "",
  "upnp": "",
  "cgnat": null,
  "double_nat": null,
  "stun_ipv4": "198.51.100.20:40000",
  "global_ipv6_addresses": 2
})");
}

TEST(ProbeTest, FullReportKeyOrder) {
  ProbeResult r;
  r.gateway = "192.168.1.1";
  r.local_ipv4 = "192.168.1.20";
  r.pcp = "no";
  r.nat_pmp = "yes";
  r.upnp = "upnp-igd2";
  r.wan_nat_pmp = "100.64.3.4";
  r.wan_upnp = "100.64.3.4";
  r.cgnat = true;
  r.double_nat = true;
  r.stun_ipv4 = "198.51.100.20:4000";
  r.nat_mapping = "address_dependent";
  r.stun_ipv6 = "[2a00::1]:4000";
  r.global_ipv6_addresses = 1;
  EXPECT_EQ(ToJson(r).dump(),
            R"({"gateway":"192.168.1.1","local_ipv4":"192.168.1.20","pcp":"no","nat_pmp":"yes",)"
            R"("upnp":"upnp-igd2","wan_nat_pmp":"100.64.3.4","wan_upnp":"100.64.3.4","cgnat":true,)"
            R"("double_nat":true,"stun_ipv4":"198.51.100.20:4000","nat_mapping":"address_dependent",)"
            R"("global_ipv6_addresses":1,"stun_ipv6":"[2a00::1]:4000"})");
}

// One RTM_NEWROUTE message for 0.0.0.0/0 via gw with metric, in `table`.
std::vector<uint8_t> Route(uint32_t gw, uint32_t metric, uint8_t table = RT_TABLE_MAIN) {
  std::vector<uint8_t> msg(NLMSG_LENGTH(sizeof(rtmsg)) + 2 * RTA_LENGTH(4));
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_len = static_cast<uint32_t>(msg.size());
  h->nlmsg_type = RTM_NEWROUTE;
  auto* rt = reinterpret_cast<rtmsg*>(NLMSG_DATA(h));
  rt->rtm_family = AF_INET;
  rt->rtm_table = table;
  rt->rtm_type = RTN_UNICAST;
  auto* a = reinterpret_cast<rtattr*>(msg.data() + NLMSG_LENGTH(sizeof(rtmsg)));
  a->rta_type = RTA_GATEWAY;
  a->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(a), &gw, 4);
  a = reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(a) + RTA_LENGTH(4));
  a->rta_type = RTA_PRIORITY;
  a->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(a), &metric, 4);
  return msg;
}

TEST(RouteDumpTest, LowestMetricFirstOnTies) {
  std::vector<uint8_t> dump;
  for (const auto& m : {Route(0x0101a8c0, 100), Route(0x0201a8c0, 50), Route(0x0301a8c0, 50),
                        Route(0x0401a8c0, 1, RT_TABLE_LOCAL), Route(0, 0)}) {
    dump.insert(dump.end(), m.begin(), m.end());
  }
  std::vector<DefaultRoute> routes;
  EXPECT_FALSE(ParseRouteDump(dump, routes));
  EXPECT_EQ(PickGateway(routes)->to_string(), "192.168.1.2");
  nlmsghdr done{};
  done.nlmsg_len = NLMSG_LENGTH(4);
  done.nlmsg_type = NLMSG_DONE;
  std::vector<uint8_t> end(NLMSG_LENGTH(4));
  std::memcpy(end.data(), &done, sizeof done);
  EXPECT_TRUE(ParseRouteDump(end, routes));
  EXPECT_FALSE(PickGateway({}));
}

TEST(RouteDumpTest, BrokenDumpsAreRefused) {
  auto msg = Route(0x0101a8c0, 1);
  std::vector<DefaultRoute> routes;
  auto truncated = msg;
  truncated.pop_back();
  EXPECT_THROW(ParseRouteDump(truncated, routes), Error);
  auto bad_attr = msg;
  reinterpret_cast<rtattr*>(bad_attr.data() + NLMSG_LENGTH(sizeof(rtmsg)))->rta_len = 200;
  EXPECT_THROW(ParseRouteDump(bad_attr, routes), Error);
  auto tiny = msg;
  reinterpret_cast<nlmsghdr*>(tiny.data())->nlmsg_len = 3;
  EXPECT_THROW(ParseRouteDump(tiny, routes), Error);
}

TEST(RouteDumpTest, ErrorAnswersNameTheirCode) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{-EPERM, "portmap: route dump: Operation not permitted"},
               {INT_MIN, "portmap: route dump: error"},  // must not overflow when negated
               {5, "portmap: route dump: error"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> msg(NLMSG_LENGTH(sizeof(int)));
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(msg.size());
    h.nlmsg_type = NLMSG_ERROR;
    std::memcpy(msg.data(), &h, sizeof h);
    std::memcpy(msg.data() + NLMSG_HDRLEN, &c.code, sizeof c.code);
    std::vector<DefaultRoute> routes;
    try {
      ParseRouteDump(msg, routes);
      ADD_FAILURE() << c.code;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace tavrel::portmap
