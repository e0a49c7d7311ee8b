#include "provider/rtsp/probe.h"

#include <boost/asio.hpp>
#include <boost/url.hpp>
#include <future>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/ip.h"
#include "codec/parameter_sets.h"
#include "codec/sprop.h"
#include "provider/rtsp/brands.h"
#include "provider/rtsp/client.h"
#include "provider/errors.h"
#include "provider/rtsp/text.h"

namespace tavrel::provider::rtsp {
namespace {

constexpr std::chrono::milliseconds kReachTimeout{2000};

// The URL with the credentials put in (none when both are empty).
std::string WithCredentials(const std::string& url, const std::string& user, const std::string& password) {
  auto u = boost::urls::parse_uri(url);
  if (!u) throw Error("rtsp: bad URL");
  boost::urls::url out = *u;
  out.remove_userinfo();
  if (!user.empty() || !password.empty()) {
    out.set_user(user);
    out.set_password(password);
  }
  return std::string(out.buffer());
}

bool WrongPassword(const std::exception& e) {
  const std::string_view w = e.what();
  return w.find("user/pass") != std::string_view::npos || w.find("401") != std::string_view::npos;
}

json::Json InfoJson(const StreamInfo& s) {
  json::Json j = json::Json::object();
  if (!s.codec.empty()) j["codec"] = s.codec;
  if (s.width) j["width"] = s.width;
  if (s.height) j["height"] = s.height;
  return j;
}

}  // namespace

json::Json ProbeResultJson(const ProbeResult& r) {
  json::Json j = {{"brand", r.brand}, {"host", r.host}, {"url", r.url}};
  if (!r.sd_url.empty()) j["sd_url"] = r.sd_url;
  j["main"] = InfoJson(r.main);
  if (r.sub) j["sub"] = InfoJson(*r.sub);
  if (!r.manufacturer.empty()) j["manufacturer"] = r.manufacturer;
  if (!r.model.empty()) j["model"] = r.model;
  j["name"] = r.name;
  j["source"] = r.source;
  return j;
}

bool TcpReachable(const std::string& ip, uint16_t port, std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return false;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  bool connected = false;
  sock.async_connect({addr, port}, [&](boost::system::error_code e) { connected = !e; });
  io.run_for(timeout);
  return connected;
}

StreamInfo CodecInfo(const SdpCodec& c) {
  StreamInfo info{c.name, 0, 0};
  if (c.name == "H264") {
    const auto sets = codec::H264SpropParameterSets(c.fmtp);
    for (const base::Bytes& unit : sets)
      if (auto sps = codec::ParseH264Sps(unit)) return StreamInfo{c.name, sps->width, sps->height};
  } else if (c.name == "H265") {
    if (auto text = codec::FmtpParameter(c.fmtp, "sprop-sps"))
      if (auto unit = base::Base64Decode(*text))
        if (auto sps = codec::ParseH265Sps(*unit)) return StreamInfo{c.name, sps->width, sps->height};
  }
  return info;
}

StreamInfo DescribeStream(const Deadline& d, const std::string& url) {
  ClientOptions o;
  o.timeout = kDescribeTimeout;
  Client c(url, o);
  std::stop_callback on_stop(d.stop(), [&c] { c.Stop(); });
  // The client counts on the steady clock: it gets the time left.
  const auto until = [](const base::Deadline& deadline) {
    const auto left = deadline.Remaining();
    return left ? std::chrono::steady_clock::now() + *left : std::chrono::steady_clock::time_point::max();
  };
  c.SetDeadline(until(d));
  c.Connect();
  const base::Deadline describe = d.Within(kDescribeWait);
  c.SetDeadline(until(describe));
  std::vector<SdpMedia> medias;
  try {
    medias = c.Describe();
  } catch (const Error& e) {
    // A reply that trickles in (or never comes) ends here, whichever step
    // was waiting.
    if (!e.Is(kErrStopped) && describe.Passed()) throw Error("rtsp: describe " + c.RemoteAddress() + ": timeout");
    throw;
  }
  for (const SdpMedia& m : medias)
    if (m.kind == "video" && !m.codecs.empty()) return CodecInfo(m.codecs.front());
  throw Error("rtsp: no video");
}

ProbeNet WithDefaults(ProbeNet net) {
  if (!net.reachable) net.reachable = [](const std::string& h, uint16_t p) { return TcpReachable(h, p, kReachTimeout); };
  if (!net.describe) net.describe = DescribeStream;
  if (!net.onvif) net.onvif = GetOnvifDevice;
  return net;
}

std::string ProbeHost(std::string_view text) {
  std::string_view h = Trim(text);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto ip = NormalIp(h)) return *ip;
  if (h.empty() || h.size() > 253 || h.find_first_of("/:@?# \t") != std::string_view::npos)
    throw Invalid("host must be an IP address or a host name");
  return std::string(h);
}

std::string SameHost(std::string_view uri, std::string_view host) {
  auto parsed = boost::urls::parse_uri(Trim(uri));
  if (!parsed || !parsed->has_authority()) return "";
  const std::string scheme = Lower(parsed->scheme());
  if (scheme != "rtsp" && scheme != "rtsps") return "";
  boost::urls::url u;
  u.set_scheme(scheme);
  u.set_host_address(host);
  u.set_port_number(parsed->has_port() ? parsed->port_number() : (scheme == "rtsps" ? 322 : 554));
  u.set_encoded_path(parsed->encoded_path());
  if (parsed->has_query()) u.set_encoded_query(parsed->encoded_query());
  return std::string(u.buffer());
}

ProbeResult ProbeCamera(const ProbeNet& net, const TargetPolicy& policy, std::stop_token stop,
                        const std::string& brand_id, const std::string& host_text, int port, const std::string& user,
                        const std::string& password) {
  const auto brand = BrandByID(brand_id);
  if (!brand) throw Invalid("brand is not one of GET /v1/camera-brands");
  const std::string host = ProbeHost(host_text);
  if (port < 0 || port > 65535) throw Invalid("port must be 1–65535");
  if (user.size() > 256 || password.size() > 256) throw Invalid("username and password are at most 256 characters");
  const uint16_t rtsp_port = port == 0 ? brand->rtsp_port : static_cast<uint16_t>(port);
  // Every connection of the probe goes to this one checked address.
  const std::string ip = CheckTarget(policy, host, rtsp_port);
  const Deadline deadline = Deadline::In(kProbeTime, stop);

  // Which of the RTSP port and the brand's ONVIF ports answer, all at once.
  std::set<uint16_t> ports = {rtsp_port};
  for (uint16_t p : brand->onvif_ports) {
    try {
      CheckTarget(policy, ip, p);  // never the hub's own listeners
      ports.insert(p);
    } catch (const Invalid&) {
    }
  }
  std::set<uint16_t> open;
  {
    std::mutex mu;
    std::vector<std::future<void>> tasks;
    for (uint16_t p : ports)
      tasks.push_back(std::async(std::launch::async, [&, p] {
        if (net.reachable(ip, p)) {
          std::lock_guard lock(mu);
          open.insert(p);
        }
      }));
    for (auto& t : tasks) t.get();
  }
  if (open.empty()) throw Error(kErrUnreachable);
  const bool rtsp_open = open.count(rtsp_port) > 0;
  const std::string u = !user.empty() || !password.empty() ? user : "";
  const std::string pw = !user.empty() || !password.empty() ? password : "";

  ProbeResult r;
  r.brand = brand->id;
  r.host = host;
  r.name = brand->name;

  // DESCRIBE of a public URL (host as given) through the checked address.
  auto describe = [&](const std::string& url) -> std::optional<StreamInfo> {
    try {
      return net.describe(deadline, WithCredentials(SameHost(url, ip), u, pw));
    } catch (const std::exception& e) {
      if (WrongPassword(e)) throw Error(kErrWrongPassword);
      return std::nullopt;
    }
  };

  bool refused = false;
  if (brand->onvif_first || !rtsp_open) {
    for (uint16_t p : brand->onvif_ports) {
      if (!open.count(p) || deadline.Passed()) continue;
      OnvifDevice dev;
      try {
        dev = net.onvif(deadline, "http://" + base::JoinHostPort(ip, p) + "/onvif/device_service", u, pw);
      } catch (const Error& e) {
        if (e.Is(kErrOnvifAuth)) {
          refused = true;
          break;
        }
        continue;
      }
      r.manufacturer = Clip(dev.manufacturer);
      r.model = Clip(dev.model);
      for (size_t i = 0; i < dev.uris.size() && i < 2 && !deadline.Passed(); ++i) {
        const std::string url = SameHost(dev.uris[i], host);
        if (url.empty() || (i == 1 && url == r.url)) continue;
        auto info = describe(url);
        if (!info) continue;
        if (r.url.empty()) {
          r.url = url, r.main = *info;
        } else {
          r.sd_url = url, r.sub = *info;
        }
      }
      if (!r.url.empty()) {
        r.source = "onvif";
        refused = false;
        break;
      }
    }
  }

  const std::string base = "rtsp://" + base::JoinHostPort(host, rtsp_port);
  if (r.url.empty()) {
    if (!rtsp_open) throw Error(kErrRTSPOff);
    for (const std::string& path : brand->main) {
      if (deadline.Passed()) break;
      if (auto info = describe(base + path)) {
        r.url = base + path, r.main = *info, r.source = "paths";
        break;
      }
    }
    if (r.url.empty()) {
      if (refused) throw Error(kErrWrongPassword);
      if (deadline.Passed()) throw Error(kErrUnreachable);
      throw Error(kErrNoStream);
    }
  }

  if (r.sd_url.empty() && rtsp_open && (r.source == "paths" || brand->id != "onvif")) {
    try {
      for (const std::string& path : brand->sub) {
        if (deadline.Passed()) break;
        if (base + path == r.url) continue;
        if (auto info = describe(base + path)) {
          r.sd_url = base + path, r.sub = *info;
          break;
        }
      }
    } catch (const Error& e) {
      if (!e.Is(kErrWrongPassword)) throw;  // the probe still succeeds
    }
  }

  if (!r.model.empty()) {
    r.name = Clip(r.model);
    if (brand->id != "onvif" && Lower(r.model).find(Lower(brand->name)) == std::string::npos) {
      std::string_view bn = brand->name;
      if (bn.starts_with("TP-Link ")) bn.remove_prefix(8);
      r.name = Clip(std::string(bn) + " " + r.model);
    }
  }
  return r;
}

}  // namespace tavrel::provider::rtsp
