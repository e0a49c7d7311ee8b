// The UPnP IGD client against a fake router: SSDP on loopback, HTTP through
// a scripted client that checks the SOAP requests byte for byte.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "portmap/errors.h"
#include "portmap/igd.h"
#include "portmap/ssdp.h"
#include "portmap/upnp_xml.h"
#include "testkit/error_text.h"
#include "testkit/udp_responder.h"

namespace tavrel::portmap {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testkit::ErrorText;

const Address kLoopback = boost::asio::ip::address_v4::loopback();
const Address kClient = *ParseIp("192.168.1.20");
const std::string kV1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string kV2 = "urn:schemas-upnp-org:service:WANIPConnection:2";

Ctx Bounded() { return Ctx::In(10s); }

// Answers each request with the next scripted reply and keeps the requests.
class ScriptedHttp : public HttpClient {
 public:
  std::deque<HttpResponse> replies;
  std::vector<HttpRequest> requests;
  HttpResponse Do(const Ctx&, const HttpRequest& req) override {
    requests.push_back(req);
    if (replies.empty()) throw Error("no reply scripted");
    HttpResponse r = replies.front();
    replies.pop_front();
    return r;
  }
  // The SOAP action of each request, in order.
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const auto& r : requests) {
      const auto& v = r.headers.at(1).second;
      out.push_back(v.substr(v.find('#') + 1, v.size() - v.find('#') - 2));
    }
    return out;
  }
};

HttpResponse Ok(const std::string& inner = "") {
  return {200, "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
                   inner + "</s:Body></s:Envelope>"};
}

HttpResponse Fault(int code, const std::string& text = "Failed") {
  return {500, "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
               "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
               "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                   std::to_string(code) + "</errorCode><errorDescription>" + text +
                   "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>"};
}

Igd MakeIgd(const std::string& type) { return {"http://127.0.0.1:5000/ctl", type, kLoopback}; }

TEST(IgdTest, SoapRequestIsByteExact) {
  ScriptedHttp http;
  http.replies = {Ok("<u:AddPortMappingResponse xmlns:u=\"" + kV1 + "\"/>")};
  const UpnpLease lease = MakeIgd(kV1).Add(Bounded(), http, "udp", kClient, 8555, 8555, 7200, "Tav<&'\">");
  EXPECT_EQ(lease.port, 8555);
  EXPECT_EQ(lease.lease_s, 7200u);
  ASSERT_EQ(http.requests.size(), 1u);
  const HttpRequest& r = http.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:5000/ctl");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/xml; charset=\"utf-8\""},
                           {"SOAPAction", "\"" + kV1 + "#AddPortMapping\""}}));
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>8555</NewExternalPort><NewProtocol>UDP</NewProtocol>"
            "<NewInternalPort>8555</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>"
            "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Tav&lt;&amp;&#39;&#34;&gt;"
            "</NewPortMappingDescription><NewLeaseDuration>7200</NewLeaseDuration>"
            "</u:AddPortMapping></s:Body></s:Envelope>");
}

TEST(IgdTest, AnswerErrors) {
  struct Case {
    HttpResponse reply;
    std::string text;
  };
  const Case cases[] = {
      {Fault(606, "Action not authorized"), "portmap: UPnP error 606 Action not authorized"},
      {{500, "<html>oops"}, "portmap: UPnP GetExternalIPAddress: HTTP 500"},
      {{500, "<e><errorCode>x1</errorCode></e>"}, "portmap: UPnP GetExternalIPAddress: HTTP 500"},
      {{200, "<a><b>1</b>"}, "portmap: UPnP GetExternalIPAddress: Start-end tags mismatch"},
      {Ok("<NewExternalIPAddress>not an address</NewExternalIPAddress>"),
       "portmap: UPnP external address \"not an address\""},
      {Ok(), "portmap: UPnP external address \"\""},
  };
  for (const auto& c : cases) {
    ScriptedHttp http;
    http.replies = {c.reply};
    EXPECT_EQ(ErrorText([&] { MakeIgd(kV1).ExternalIP(Bounded(), http); }), c.text);
  }
  ScriptedHttp http;
  http.replies = {Ok("<NewExternalIPAddress> ::ffff:203.0.113.5 </NewExternalIPAddress>")};
  EXPECT_EQ(MakeIgd(kV1).ExternalIP(Bounded(), http).to_string(), "203.0.113.5");
}

TEST(IgdTest, PermanentLeasesOnly) {
  ScriptedHttp http;
  http.replies = {Fault(725), Ok()};
  const UpnpLease lease = MakeIgd(kV1).Add(Bounded(), http, "tcp", kClient, 8555, 8555, 7200, "Tavrelon");
  EXPECT_EQ(lease.lease_s, 0u);
  EXPECT_NE(http.requests[1].body.find("<NewLeaseDuration>0</NewLeaseDuration>"), std::string::npos);
}

TEST(IgdTest, Version2ReservedPort) {
  for (const auto& [reserved, want] : std::vector<std::pair<std::string, uint16_t>>{
           {"8600", 8600}, {"0", 8555}, {"abc", 8555}, {"70000", 8555}}) {
    ScriptedHttp http;
    http.replies = {Ok("<NewReservedPort>" + reserved + "</NewReservedPort>")};
    EXPECT_EQ(MakeIgd(kV2).Add(Bounded(), http, "udp", kClient, 8555, 8555, 60, "T").port, want) << reserved;
    EXPECT_EQ(http.Actions(), std::vector<std::string>{"AddAnyPortMapping"});
  }
  // 401 and 501 fall back to AddPortMapping; 606 is refused.
  ScriptedHttp fallback;
  fallback.replies = {Fault(501), Ok()};
  EXPECT_EQ(MakeIgd(kV2).Add(Bounded(), fallback, "udp", kClient, 8555, 8555, 60, "T").port, 8555);
  EXPECT_EQ(fallback.Actions(), (std::vector<std::string>{"AddAnyPortMapping", "AddPortMapping"}));
  ScriptedHttp refused;
  refused.replies = {Fault(606, "Action not authorized")};
  const Sentinel* got = nullptr;
  EXPECT_EQ(ErrorText([&] { MakeIgd(kV2).Add(Bounded(), refused, "udp", kClient, 1, 1, 60, "T"); }, &got),
            "portmap: router refused the mapping: portmap: UPnP error 606 Action not authorized");
  EXPECT_EQ(got, &kRefused);
  ScriptedHttp invalid;
  invalid.replies = {Fault(401), Fault(401, "Invalid Action")};
  EXPECT_EQ(ErrorText([&] { MakeIgd(kV2).Add(Bounded(), invalid, "udp", kClient, 1, 1, 60, "T"); }, &got),
            "portmap: protocol not supported by the router: portmap: UPnP error 401 Invalid Action");
  EXPECT_EQ(got, &kUnsupported);
}

TEST(IgdTest, ConflictsWalkFourPorts) {
  const HttpResponse other = Ok("<NewInternalClient>192.168.1.99</NewInternalClient><NewInternalPort>8555</NewInternalPort>");
  ScriptedHttp http;
  http.replies = {Fault(718), other, Fault(718), other, Fault(718), other, Fault(718), other};
  const Sentinel* got = nullptr;
  EXPECT_EQ(ErrorText([&] { MakeIgd(kV1).Add(Bounded(), http, "udp", kClient, 8555, 8555, 60, "T"); }, &got),
            "portmap: UPnP error 718 Failed");
  EXPECT_EQ(got, nullptr);
  std::vector<std::string> ports;
  for (size_t i = 0; i < http.requests.size(); i += 2) {
    const auto& b = http.requests[i].body;
    const auto at = b.find("<NewExternalPort>") + 17;
    ports.push_back(b.substr(at, 4));
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"8555", "8556", "8557", "8558"}));

  ScriptedHttp top;
  top.replies = {Fault(718), other, Fault(718), other};
  ErrorText([&] { MakeIgd(kV1).Add(Bounded(), top, "udp", kClient, 8555, 65534, 60, "T"); });
  EXPECT_EQ(top.requests.size(), 4u);  // 65534 and 65535 only
}

TEST(IgdTest, OwnOlderEntryIsTakenOver) {
  ScriptedHttp http;
  http.replies = {Fault(718),
                  Ok("<NewInternalClient>192.168.1.20</NewInternalClient><NewInternalPort>8555</NewInternalPort>"),
                  Ok(), Ok()};
  EXPECT_EQ(MakeIgd(kV1).Add(Bounded(), http, "udp", kClient, 8555, 8555, 60, "T").port, 8555);
  EXPECT_EQ(http.Actions(), (std::vector<std::string>{"AddPortMapping", "GetSpecificPortMappingEntry",
                                                      "DeletePortMapping", "AddPortMapping"}));
  EXPECT_EQ(http.requests[2].body.find("<NewInternalClient>"), std::string::npos);
}

TEST(IgdTest, RemoveTreatsMissingEntryAsDone) {
  ScriptedHttp http;
  http.replies = {Fault(714), Fault(501)};
  EXPECT_NO_THROW(MakeIgd(kV1).Remove(Bounded(), http, "tcp", 8555));
  EXPECT_THROW(MakeIgd(kV1).Remove(Bounded(), http, "tcp", 8555), UpnpError);
  EXPECT_NE(http.requests[0].body.find("<NewRemoteHost></NewRemoteHost><NewExternalPort>8555</NewExternalPort>"
                                       "<NewProtocol>TCP</NewProtocol></u:DeletePortMapping>"),
            std::string::npos);
}

TEST(IgdTest, SameHost) {
  const Address host = *ParseIp("192.168.1.1");
  EXPECT_TRUE(SameHost("http://192.168.1.1:5000/desc.xml", host));
  EXPECT_TRUE(SameHost("HTTP://192.168.1.1/x", host));
  EXPECT_TRUE(SameHost("http://[::ffff:192.168.1.1]:80/x", host));
  EXPECT_FALSE(SameHost("https://192.168.1.1/x", host));
  EXPECT_FALSE(SameHost("http://router.local/x", host));
  EXPECT_FALSE(SameHost("http://192.168.1.2/x", host));
  EXPECT_FALSE(SameHost("not a url", host));
}

const char* kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
 <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
 <deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
  <deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
   <serviceList>
    <service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType><controlURL>/ppp</controlURL></service>
    <service><serviceType> urn:schemas-upnp-org:service:WANIPConnection:1 </serviceType><controlURL> /ctl/IPConn </controlURL></service>
   </serviceList></device></deviceList></device></deviceList></device></root>)";

TEST(IgdTest, FetchPrefersIpConnectionAndChecksHosts) {
  ScriptedHttp http;
  http.replies = {{200, kDescription}};
  const Igd igd = FetchIgd(Bounded(), http, "http://127.0.0.1:5000/desc.xml", kLoopback);
  EXPECT_EQ(igd.control, "http://127.0.0.1:5000/ctl/IPConn");
  EXPECT_EQ(igd.service_type, kV1);
  EXPECT_EQ(http.requests[0].max_body, 262144u);

  std::string off_host = kDescription;
  off_host.replace(off_host.find(" /ctl/IPConn "), 13, "http://10.9.9.9/c");
  http.replies = {{200, off_host}};
  EXPECT_EQ(FetchIgd(Bounded(), http, "http://127.0.0.1:5000/d", kLoopback).control, "http://127.0.0.1:5000/ppp");

  const std::string kOff = "portmap: ignoring UPnP location off the router";
  EXPECT_EQ(ErrorText([&] { FetchIgd(Bounded(), http, "http://router.lan/d", kLoopback); }), kOff);
  EXPECT_EQ(ErrorText([&] { FetchIgd(Bounded(), http, "http://8.8.8.8/d", *ParseIp("8.8.8.8")); }), kOff);

  const Sentinel* got = nullptr;
  http.replies = {{200, "<root><device><deviceType>x</deviceType></device></root>"}};
  EXPECT_EQ(ErrorText([&] { FetchIgd(Bounded(), http, "http://127.0.0.1/d", kLoopback); }, &got),
            "portmap: protocol not supported by the router (no WAN connection service in the UPnP description)");
  EXPECT_EQ(got, &kUnsupported);
  http.replies = {{302, ""}};
  EXPECT_EQ(ErrorText([&] { FetchIgd(Bounded(), http, "http://127.0.0.1/d", kLoopback); }),
            "portmap: UPnP description: HTTP 302");
  http.replies = {{200, "<root><device>"}};
  EXPECT_EQ(ErrorText([&] { FetchIgd(Bounded(), http, "http://127.0.0.1/d", kLoopback); }).rfind(
                "portmap: UPnP description: ", 0),
            0u);
}

TEST(IgdTest, UrlBaseIsUsedOnlyOnTheDevice) {
  std::string with_base = kDescription;
  with_base.insert(with_base.find("<device>"), "<URLBase>http://127.0.0.1:6000/base/</URLBase>");
  ScriptedHttp http;
  http.replies = {{200, with_base}};
  EXPECT_EQ(FetchIgd(Bounded(), http, "http://127.0.0.1:5000/d", kLoopback).control,
            "http://127.0.0.1:6000/ctl/IPConn");
  std::string off = kDescription;
  off.insert(off.find("<device>"), "<URLBase>http://10.0.0.9/</URLBase>");
  http.replies = {{200, off}};
  EXPECT_EQ(FetchIgd(Bounded(), http, "http://127.0.0.1:5000/d", kLoopback).control,
            "http://127.0.0.1:5000/ctl/IPConn");
}

TEST(UpnpXmlTest, LeavesAndBrokenInput) {
  auto r = XmlLeaves("<a><x:b> 1 </x:b><c><d>2</d></c><b>3</b></a>");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.leaves, (std::map<std::string, std::string>{{"b", "3"}, {"d", "2"}}));
  r = XmlLeaves("<a><b>1</b><c>");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.leaves.at("b"), "1");
  EXPECT_FALSE(XmlLeaves("").error);
  EXPECT_TRUE(XmlLeaves("<<<").error);
  EXPECT_THROW(ParseDescription("<root><device></root>"), Error);
}

TEST(SsdpTest, SearchDatagramsAndAnswers) {
  const auto requests = SsdpSearchRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n");
  EXPECT_NE(requests[1].find("InternetGatewayDevice:1\r\n"), std::string::npos);

  const std::string good = "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/d\r\nST: urn:x:InternetGatewayDevice:1\r\n\r\n";
  EXPECT_EQ(ParseSsdpAnswer(good), "http://1.2.3.4/d");
  const char* bad[] = {
      "HTTP/1.1 404 Not Found\r\nLOCATION: http://1.2.3.4/d\r\nST: InternetGatewayDevice\r\n\r\n",
      "HTTP/1.1 200 OK\r\nLOCATION:\r\nST: InternetGatewayDevice\r\n\r\n",
      "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/d\r\nST: upnp:rootdevice\r\n\r\n",
      "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/d\r\nST: InternetGatewayDevice\r\n",
      "NOTIFY * HTTP/1.1\r\n\r\n",
      "",
      "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseSsdpAnswer(b)) << b;
}

TEST(SsdpTest, DiscoveryOnLoopback) {
  // Two answers per search: a host-name location and the same location twice.
  const std::string named = "HTTP/1.1 200 OK\r\nLOCATION: http://router.lan/d\r\nST: InternetGatewayDevice\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:5000/d\r\nST: InternetGatewayDevice\r\n\r\n";
  testkit::UdpResponder ssdp([&](const Bytes&) -> std::vector<Bytes> {
    return {Bytes(named.begin(), named.end()), Bytes(ok.begin(), ok.end())};
  });
  const std::string to = "127.0.0.1:" + std::to_string(ssdp.port());
  const auto answers = SsdpSearch(Bounded(), kLoopback, to, kLoopback);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].location, "http://router.lan/d");
  EXPECT_EQ(answers[1].location, "http://127.0.0.1:5000/d");
  EXPECT_EQ(answers[1].from, kLoopback);
  ASSERT_EQ(ssdp.Requests().size(), 2u);

  ScriptedHttp http;
  http.replies = {{200, kDescription}};
  const Igd igd = DiscoverIgd(Bounded(), http, kLoopback, kLoopback, to);
  EXPECT_EQ(igd.control, "http://127.0.0.1:5000/ctl/IPConn");
  EXPECT_EQ(http.requests.size(), 1u);  // the host-name location was never fetched
}

TEST(SsdpTest, NoAnswerIsUnsupported) {
  testkit::UdpResponder silent([](const Bytes&) -> std::vector<Bytes> { return {}; });
  ScriptedHttp http;
  const Sentinel* got = nullptr;
  EXPECT_EQ(
      ErrorText(
          [&] { DiscoverIgd(Ctx::In(10s), http, kLoopback, kLoopback, "127.0.0.1:" + std::to_string(silent.port())); },
          &got),
      "portmap: protocol not supported by the router (no UPnP gateway answered)");
  EXPECT_EQ(got, &kUnsupported);
}

SsdpAnswer From(const std::string& ip, const std::string& location) { return {location, *ParseIp(ip)}; }

TEST(SsdpTest, KeepsAFewLocationsWithTheGatewaysFirst) {
  const std::string gw = "192.168.1.1";
  struct Case {
    const char* name;
    std::vector<SsdpAnswer> arrivals;
    std::vector<std::string> kept;  // locations, in order
    bool complete;
  } cases[] = {
      {"gateway first, then others in arrival order",
       {From("192.168.1.9", "http://a"), From(gw, "http://g"), From("192.168.1.8", "http://b")},
       {"http://g", "http://a", "http://b"},
       false},
      {"each location once",
       {From("192.168.1.9", "http://a"), From("192.168.1.8", "http://a"), From(gw, "http://a")},
       {"http://a"},
       false},
      {"a full list refuses more others",
       {From("192.168.1.2", "http://1"), From("192.168.1.3", "http://2"), From("192.168.1.4", "http://3"),
        From("192.168.1.5", "http://4"), From("192.168.1.6", "http://5")},
       {"http://1", "http://2", "http://3", "http://4"},
       false},
      {"a late gateway answer displaces the newest other",
       {From("192.168.1.2", "http://1"), From("192.168.1.3", "http://2"), From("192.168.1.4", "http://3"),
        From("192.168.1.5", "http://4"), From(gw, "http://g"), From("192.168.1.6", "http://5")},
       {"http://g", "http://1", "http://2", "http://3"},
       true},
      {"a second gateway location counts as an other",
       {From(gw, "http://g"), From(gw, "http://g2")},
       {"http://g", "http://g2"},
       false},
  };
  for (const auto& c : cases) {
    SsdpAnswers answers(*ParseIp(gw));
    for (const auto& a : c.arrivals) answers.Add(a);
    std::vector<std::string> kept;
    for (const auto& a : answers.list()) kept.push_back(a.location);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(answers.Complete(), c.complete) << c.name;
  }
}

TEST(SsdpTest, BurstOfAnswersKeepsAFew) {
  // Thousands of distinct locations per search; the gateway (another
  // address) never answers.
  testkit::UdpResponder flood([](const Bytes&) {
    std::vector<Bytes> out;
    for (int i = 0; i < 3000; ++i) {
      const std::string a = "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:5000/d" + std::to_string(i) +
                            "\r\nST: InternetGatewayDevice\r\n\r\n";
      out.emplace_back(a.begin(), a.end());
    }
    return out;
  });
  const auto answers =
      SsdpSearch(Bounded(), kLoopback, "127.0.0.1:" + std::to_string(flood.port()), *ParseIp("127.0.0.2"));
  ASSERT_EQ(answers.size(), kMaxSsdpAnswers);
  EXPECT_EQ(answers[0].location, "http://127.0.0.1:5000/d0");
}

// Serves a description for every location; locations in `stalling` hang
// until released (then fail) or until their context ends.
class StallingHttp : public HttpClient {
 public:
  explicit StallingHttp(std::vector<std::string> stalling) : stalling_(std::move(stalling)) {}

  HttpResponse Do(const Ctx& ctx, const HttpRequest& req) override {
    std::unique_lock lock(mu_);
    deadlines_.push_back(ctx.at_ms());
    cv_.notify_all();
    if (std::find(stalling_.begin(), stalling_.end(), req.url) == stalling_.end()) return {200, kDescription};
    cv_.wait_for(lock, ctx.stop(), ctx.Left(10s), [&] { return released_.count(req.url) > 0; });
    if (released_.count(req.url)) throw Error("stalled answer gave up");
    ended_.push_back(req.url);
    ThrowCtx(ctx);
  }
  // Waits (bounded) until n requests are in flight or done.
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return deadlines_.size() >= n; });
  }
  void Release(const std::string& url) {
    std::lock_guard lock(mu_);
    released_.insert(url);
    cv_.notify_all();
  }
  std::vector<std::optional<int64_t>> deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  std::vector<std::string> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  const std::vector<std::string> stalling_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::optional<int64_t>> deadlines_;
  std::set<std::string> released_;
  std::vector<std::string> ended_;
};

TEST(IgdTest, DescriptionsAreFetchedInParallelUnderOneDeadline) {
  const std::vector<SsdpAnswer> answers = {
      From("127.0.0.1", "http://127.0.0.1:5001/gw"),     // the gateway's, stalls
      From("127.0.0.1", "http://127.0.0.1:5002/slow"),   // stalls
      From("127.0.0.1", "http://127.0.0.1:5003/good"),   // answers at once
      From("127.0.0.1", "http://127.0.0.1:5004/later"),  // stalls; not needed in the end
  };
  StallingHttp http({answers[0].location, answers[1].location, answers[3].location});
  const int64_t before = base::SystemClock().NowMs();
  std::optional<Igd> igd;
  std::jthread discover([&] { igd = FetchFirstIgd(Bounded(), http, answers); });

  // Every description is asked for while the first ones still stall.
  ASSERT_TRUE(http.WaitStarted(4));
  const auto deadlines = http.deadlines();
  for (const auto& d : deadlines) {
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, *deadlines[0]);  // one deadline for all
    EXPECT_LE(*d, before + 3'100);
  }
  // The good answer waits for the ones before it; then the rest is stopped.
  EXPECT_FALSE(igd);
  http.Release(answers[0].location);
  http.Release(answers[1].location);
  discover.join();
  ASSERT_TRUE(igd);
  EXPECT_EQ(igd->control, "http://127.0.0.1:5003/ctl/IPConn");
  EXPECT_EQ(http.ended(), std::vector<std::string>{answers[3].location});
  EXPECT_LT(base::SystemClock().NowMs(), *deadlines[0]);  // stopped, not run out
}

TEST(IgdTest, StallingGatewayDoesNotHideTheOthers) {
  const std::vector<SsdpAnswer> answers = {From("127.0.0.1", "http://127.0.0.1:5001/gw"),
                                           From("127.0.0.1", "http://127.0.0.1:5002/good")};
  StallingHttp http({answers[0].location});
  const auto before = std::chrono::steady_clock::now();
  const Igd igd = FetchFirstIgd(Bounded(), http, answers);
  EXPECT_EQ(igd.control, "http://127.0.0.1:5002/ctl/IPConn");
  EXPECT_GE(std::chrono::steady_clock::now(), before + 2900ms);  // the gateway had its whole time
  EXPECT_EQ(http.ended(), std::vector<std::string>{answers[0].location});
}

}  // namespace
}  // namespace tavrel::portmap
