#include "provider/rtsp/discover.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/url.hpp>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/ip.h"
#include "provider/rtsp/address.h"
#include "provider/rtsp/brands.h"
#include "provider/rtsp/probe.h"
#include "provider/rtsp/text.h"
#include "provider/rtsp/xml.h"

namespace tavrel::provider::rtsp {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kBannerConnect{700};
constexpr std::chrono::milliseconds kBannerExchange{900};

// Home-network interfaces and their prefixes, in the system's order.
std::vector<std::pair<std::string, std::vector<Prefix>>> LanInterfaces() {
  std::vector<std::pair<std::string, std::vector<Prefix>>> out;
  for (const base::InterfaceAddr& i : base::InterfaceAddrs()) {
    if (!i.address.is_v4() || !i.netmask || !i.netmask->is_v4()) continue;
    if (!i.up || i.loopback || !i.multicast || SkipInterface(i.name)) continue;
    auto p = LanPrefix(i.address.to_v4().to_uint(), i.netmask->to_v4().to_uint());
    if (!p) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == i.name; });
    if (it == out.end()) it = out.insert(out.end(), {i.name, {}});
    it->second.push_back(*p);
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::string(s);  // left undecoded when the decoding fails
    auto b = base::HexDecode(s.substr(i + 1, 2));
    if (!b) return std::string(s);
    out += static_cast<char>((*b)[0]);
    i += 2;
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string Ipv4Text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}

json::Json FoundJson(const Found& f) {
  json::Json j = {{"host", f.host}, {"ports", f.ports}};
  if (!f.brand.empty()) j["brand"] = f.brand;
  if (!f.name.empty()) j["name"] = f.name;
  if (!f.model.empty()) j["model"] = f.model;
  if (!f.onvif.empty()) j["onvif"] = f.onvif;
  if (!f.mac.empty()) j["mac"] = f.mac;
  return j;
}

bool SkipInterface(std::string_view name) {
  const std::string n = Lower(name);
  for (const char* p : {"docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "utun", "tun", "tap", "wg", "zt",
                        "tailscale", "bridge", "awdl", "llw", "anpi", "ap1", "lo"})
    if (n.starts_with(p)) return true;
  return false;
}

std::optional<Prefix> LanPrefix(uint32_t addr, uint32_t mask) {
  if (!base::IsPrivate(boost::asio::ip::address_v4(addr))) return std::nullopt;
  int bits = 0;
  while (bits < 32 && (mask & (0x80000000u >> bits))) ++bits;
  const bool contiguous = bits == 32 || (mask << bits) == 0;
  if (bits < 24 || !contiguous) bits = 24;
  return Prefix{addr, bits};
}

std::vector<Prefix> DistinctSubnets(const std::vector<Prefix>& prefixes) {
  std::vector<Prefix> out;
  for (const Prefix& p : prefixes) {
    if (out.size() == kMaxSubnets) break;
    if (std::none_of(out.begin(), out.end(),
                     [&](const Prefix& q) { return q.bits == p.bits && q.Network() == p.Network(); }))
      out.push_back(p);
  }
  return out;
}

std::vector<Prefix> LocalSubnets() {
  std::vector<Prefix> all;
  for (const auto& [name, prefixes] : LanInterfaces()) all.insert(all.end(), prefixes.begin(), prefixes.end());
  return DistinctSubnets(all);
}

std::map<std::string, std::vector<uint16_t>> Knock(const DiscoverNet& net, const Deadline& d,
                                                   const std::vector<Prefix>& subnets) {
  struct Target {
    uint32_t ip;
    uint16_t port;
  };
  std::vector<Target> targets;
  for (const Prefix& p : subnets)
    for (uint32_t a = p.Network() + 1; a < p.Broadcast(); ++a)
      if (a != p.addr)
        for (uint16_t port : kScanPorts) targets.push_back({a, port});
  std::map<std::string, std::vector<uint16_t>> found;
  std::mutex mu;
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < std::min(kKnocksInFlight, targets.size()); ++w)
      workers.emplace_back([&] {
        for (size_t i; !d.Passed() && (i = next.fetch_add(1)) < targets.size();) {
          const std::string host = Ipv4Text(targets[i].ip);
          if (!net.knock(d, host, targets[i].port)) continue;
          std::lock_guard lock(mu);
          auto& ports = found[host];
          ports.push_back(targets[i].port);
          std::sort(ports.begin(), ports.end());
        }
      });
  }
  return found;
}

std::string ProbeMessage() {
  const std::string id = base::HexEncode(base::RandomBytes(16));
  const std::string uuid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
                           "-" + id.substr(20);
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope")"
         R"( xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
         R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
         R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl">)"
         R"(<s:Header><a:Action s:mustUnderstand="1">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>)"
         "<a:MessageID>uuid:" +
         uuid +
         R"(</a:MessageID><a:To s:mustUnderstand="1">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>)"
         R"(<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body></s:Envelope>)";
}

std::optional<WsMatch> ParseProbeMatch(std::string_view datagram, const std::string& sender) {
  if (datagram.find("ProbeMatch") == std::string_view::npos || !IContains(datagram, "onvif")) return std::nullopt;
  pugi::xml_document doc;
  try {
    ParseXml(doc, datagram);
  } catch (const Error&) {
    return std::nullopt;
  }
  WsMatch m;
  const std::string scopes = Text(FindFirst(doc, "Scopes")), xaddrs = Text(FindFirst(doc, "XAddrs"));
  for (std::string_view f : Fields(scopes)) m.scopes += (m.scopes.empty() ? "" : " ") + std::string(f);
  for (std::string_view entry : Fields(xaddrs)) {
    auto parsed = boost::urls::parse_uri(entry);
    if (!parsed || parsed->host_type() != boost::urls::host_type::ipv4) continue;
    boost::urls::url u = *parsed;
    std::string host(u.host());
    if (host == "0.0.0.0" && !sender.empty()) {
      u.set_host_address(sender);
      host = sender;
    }
    m.host = host;
    m.xaddr = std::string(u.buffer());
    break;
  }
  if (m.host.empty()) m.host = sender;
  if (m.host.empty()) return std::nullopt;
  return m;
}

std::string Scope(std::string_view scopes, std::string_view name) {
  const std::string prefix = "onvif://www.onvif.org/" + std::string(name) + "/";
  for (std::string_view f : Fields(scopes)) {
    if (!f.starts_with(prefix)) continue;
    std::string v = PercentDecode(f.substr(prefix.size()));
    std::replace(v.begin(), v.end(), '_', ' ');
    return v;
  }
  return "";
}

std::vector<WsMatch> WsDiscover(const Deadline& d) {
  std::vector<WsMatch> out;
  asio::io_context io;
  asio::ip::udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  if (ec) return out;
  sock.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) return out;
  const std::string msg = ProbeMessage();
  const asio::ip::udp::endpoint group(asio::ip::make_address_v4("239.255.255.250"), 3702);
  const auto interfaces = LanInterfaces();
  for (const auto& [name, prefixes] : interfaces) {
    sock.set_option(asio::ip::multicast::outbound_interface(asio::ip::address_v4(prefixes.front().addr)), ec);
    if (!ec) sock.send_to(asio::buffer(msg), group, 0, ec);
  }
  if (interfaces.empty()) sock.send_to(asio::buffer(msg), group, 0, ec);

  const Deadline window = d.Within(kWsReadWindow);
  std::vector<char> buf(65536);
  asio::ip::udp::endpoint from;
  std::function<void()> read = [&] {
    sock.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code e, size_t n) {
      if (e) return;
      const std::string sender = from.address().to_string();
      if (auto m = ParseProbeMatch(std::string_view(buf.data(), n), sender))
        if (std::none_of(out.begin(), out.end(), [&](const WsMatch& w) { return w.host == m->host; }))
          out.push_back(std::move(*m));
      read();
    });
  };
  read();
  // Short slices so that a cancelled caller is noticed promptly.
  while (!window.Passed() && !io.stopped()) io.run_one_for(window.Left(std::chrono::milliseconds(100)));
  return out;
}

std::string ServerHeader(std::string_view reply) {
  std::string kept;
  size_t lines = 0;
  while (lines++ < 32 && !reply.empty()) {
    const size_t nl = reply.find('\n');
    if (nl == std::string_view::npos) break;  // a line that never ended is a read error
    std::string_view line = Trim(reply.substr(0, nl));
    reply.remove_prefix(nl + 1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = Lower(Trim(line.substr(0, colon)));
    if (key == "server" || key == "www-authenticate") {
      if (!kept.empty()) kept += ' ';
      kept += Trim(line.substr(colon + 1));
    }
  }
  return kept;
}

std::string RtspBanner(const Deadline& d, const std::string& ip, uint16_t port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return "";
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  bool connected = false;
  sock.async_connect({addr, port}, [&](boost::system::error_code e) { connected = !e; });
  io.run_for(d.Left(kBannerConnect));
  if (!connected) return "";
  const std::string req = "OPTIONS rtsp://" + base::JoinHostPort(ip, port) + "/ RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Tavrelon\r\n\r\n";
  std::string reply;
  std::array<char, 4096> chunk{};
  bool failed = false;
  io.restart();
  asio::async_write(sock, asio::buffer(req), [&](boost::system::error_code e, size_t) {
    if (e) failed = true;
  });
  std::function<void()> read = [&] {
    sock.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, size_t n) {
      if (e) return;
      reply.append(chunk.data(), n);
      if (reply.find("\r\n\r\n") == std::string::npos && reply.find("\n\n") == std::string::npos && reply.size() < 4096)
        read();
    });
  };
  read();
  io.run_for(kBannerExchange);
  if (failed) return "";
  return ServerHeader(reply);
}

std::map<std::string, std::string> ParseArp(std::string_view text) {
  static const std::regex re(R"(\(?(\d{1,3}(?:\.\d{1,3}){3})\)?\s.*?([0-9a-fA-F]{1,2}(?:[:-][0-9a-fA-F]{1,2}){5}))");
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::smatch m;
    if (line.size() > 1024 || !std::regex_search(line, m, re)) continue;
    std::string mac = Lower(m[2].str());
    std::replace(mac.begin(), mac.end(), '-', ':');
    if (mac == "00:00:00:00:00:00" || mac == "ff:ff:ff:ff:ff:ff") continue;
    out[m[1].str()] = mac;
  }
  return out;
}

std::map<std::string, std::string> Neighbors() {
  // The calling thread's own network namespace first (tests run discovery
  // inside one), then the process's.
  for (const char* path : {"/proc/thread-self/net/arp", "/proc/net/arp"})
    if (auto text = base::ReadFile(path)) return ParseArp(*text);
  return {};
}

DiscoverNet WithDefaults(DiscoverNet net) {
  if (!net.subnets) net.subnets = LocalSubnets;
  if (!net.ws_discover) net.ws_discover = WsDiscover;
  if (!net.knock)
    net.knock = [](const Deadline& d, const std::string& ip, uint16_t port) {
      const auto left = d.Left(kKnockTimeout);
      return left.count() > 0 && TcpReachable(ip, port, left);
    };
  if (!net.banner) net.banner = RtspBanner;
  if (!net.neighbors) net.neighbors = Neighbors;
  return net;
}

std::vector<Found> Discover(const DiscoverNet& net, bool allow_public, std::stop_token stop,
                            const std::vector<std::string>& leave_out) {
  const Deadline whole = Deadline::In(kDiscoverTime, stop);
  const std::vector<Prefix> subnets = net.subnets();
  const Deadline first = whole.Within(kFirstPhase);
  std::vector<WsMatch> matches;
  std::map<std::string, std::vector<uint16_t>> scanned;
  {
    std::jthread ws([&] { matches = net.ws_discover(first); });
    scanned = Knock(net, first, subnets);
  }
  std::set<std::string> skip;
  for (const std::string& h : leave_out) skip.insert(NormalIp(h).value_or(h));
  for (const Prefix& p : subnets) skip.insert(Ipv4Text(p.addr));

  std::map<std::string, Found> records;
  auto record = [&](const std::string& host) -> Found& {
    Found& f = records[host];
    f.host = host;
    return f;
  };
  for (const WsMatch& m : matches) {
    auto ip = NormalIp(m.host);
    if (!ip || skip.count(*ip) || (!allow_public && !IsLocalIp(*ip))) continue;
    Found& f = record(*ip);
    f.onvif = m.xaddr;
    f.name = Clip(Scope(m.scopes, "name"));
    f.model = Clip(Scope(m.scopes, "hardware"));
    f.brand = BrandOfText(m.scopes);
    if (f.brand.empty()) f.brand = BrandOfModel(f.model);
  }
  for (const auto& [host, ports] : scanned)
    if (!skip.count(host)) record(host).ports = ports;

  {
    std::mutex mu;
    std::vector<std::jthread> banners;
    for (auto& [host, f] : records)
      if (f.brand.empty() && std::count(f.ports.begin(), f.ports.end(), 554))
        banners.emplace_back([&, h = host, fp = &f] {
          const std::string brand = BrandOfText(net.banner(whole, h, 554));
          std::lock_guard lock(mu);
          fp->brand = brand;
        });
  }
  const auto table = net.neighbors();
  std::vector<Found> out;
  for (auto& [host, f] : records) {
    if (auto it = table.find(host); it != table.end()) f.mac = it->second;
    if (f.brand.empty()) f.brand = BrandOfPorts(f.ports);
    if (f.brand.empty()) f.brand = BrandOfMAC(f.mac);
    out.push_back(std::move(f));
  }
  // By address: IPv4 before IPv6, numerically.
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    boost::system::error_code e1, e2;
    const auto x = asio::ip::make_address(a.host, e1), y = asio::ip::make_address(b.host, e2);
    if (x.is_v4() != y.is_v4()) return x.is_v4();
    return x < y;
  });
  return out;
}

}  // namespace tavrel::provider::rtsp
