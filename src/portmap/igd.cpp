#include "portmap/igd.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "base/xml.h"
#include "portmap/errors.h"
#include "portmap/ssdp.h"
#include "portmap/upnp_xml.h"

namespace tavrel::portmap {
namespace {

constexpr size_t kMaxDescription = 262'144;
constexpr size_t kMaxSoapAnswer = 65'536;
// All descriptions of one search are fetched at once within this time: the
// mapper's client allows each request as long, so one stalling answer costs
// no more than it did alone.
constexpr auto kFetchAllTime = std::chrono::seconds(3);

constexpr std::string_view kServiceTypes[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int64_t> Decimal(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Igd::Args MapArgs(uint16_t external_port, std::string_view protocol, uint16_t internal_port, const Address& client,
                  const std::string& description, uint32_t lease_s) {
  return {{"NewRemoteHost", ""},
          {"NewExternalPort", std::to_string(external_port)},
          {"NewProtocol", Upper(protocol)},
          {"NewInternalPort", std::to_string(internal_port)},
          {"NewInternalClient", client.to_string()},
          {"NewEnabled", "1"},
          {"NewPortMappingDescription", description},
          {"NewLeaseDuration", std::to_string(lease_s)}};
}

Igd::Args DelArgs(std::string_view protocol, uint16_t external_port) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", Upper(protocol)}};
}

// A text in double quotes with escapes, for error messages.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "\"";
}

}  // namespace

UpnpError::UpnpError(int code, std::string description)
    : Error("portmap: UPnP error " + std::to_string(code) + " " + description, "portmap.UpnpError"),
      code_(code),
      description_(std::move(description)) {}

bool SameHost(std::string_view url, const Address& address) {
  const auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme_id() != boost::urls::scheme::http) return false;
  std::optional<Address> host;
  if (u->host_type() == boost::urls::host_type::ipv4) {
    host = Address(boost::asio::ip::address_v4(u->host_ipv4_address().to_uint()));
  } else if (u->host_type() == boost::urls::host_type::ipv6) {
    host = ParseIp(u->host_ipv6_address().to_string());
  }
  return host && Unmap(*host) == Unmap(address);
}

std::string SoapBody(std::string_view service_type, std::string_view action, const Igd::Args& args) {
  std::string body = "<?xml version=\"1.0\"?>\r\n";
  body += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  body += "<u:" + std::string(action) + " xmlns:u=\"" + std::string(service_type) + "\">";
  for (const auto& [name, value] : args) body += "<" + name + ">" + base::EscapeXmlText(value) + "</" + name + ">";
  body += "</u:" + std::string(action) + "></s:Body></s:Envelope>";
  return body;
}

std::map<std::string, std::string> Igd::Call(const Ctx& ctx, HttpClient& http, std::string_view action,
                                             const Args& args) const {
  HttpRequest req;
  req.method = "POST";
  req.url = control;
  req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", "\"" + service_type + "#" + std::string(action) + "\""}};
  req.body = SoapBody(service_type, action, args);
  req.max_body = kMaxSoapAnswer;
  const HttpResponse resp = http.Do(ctx, req);
  auto read = XmlLeaves(resp.body);
  if (resp.status == 200) {
    if (read.error) throw Error("portmap: UPnP " + std::string(action) + ": " + *read.error);
    return std::move(read.leaves);
  }
  if (!read.error) {
    if (auto code = Decimal(read.leaves["errorCode"]); code && *code >= INT32_MIN && *code <= INT32_MAX) {
      throw UpnpError(static_cast<int>(*code), read.leaves["errorDescription"]);
    }
  }
  throw Error("portmap: UPnP " + std::string(action) + ": HTTP " + std::to_string(resp.status));
}

Address Igd::ExternalIP(const Ctx& ctx, HttpClient& http) const {
  auto leaves = Call(ctx, http, "GetExternalIPAddress", {});
  const std::string& text = leaves["NewExternalIPAddress"];
  auto addr = ParseIp(text);
  if (!addr) throw Error("portmap: UPnP external address " + Quote(text));
  return *addr;
}

UpnpLease Igd::Add(const Ctx& ctx, HttpClient& http, std::string_view protocol, const Address& client,
                   uint16_t internal_port, uint16_t suggested_port, uint32_t lease_s,
                   const std::string& description) const {
  // A router that allows only permanent leases (725) gets the same call
  // again with lease 0, and keeps 0 for the rest of this Add.
  auto add = [&](std::string_view action, uint16_t port) {
    try {
      return Call(ctx, http, action, MapArgs(port, protocol, internal_port, client, description, lease_s));
    } catch (const UpnpError& e) {
      if (e.code() != 725) throw;
      lease_s = 0;
      return Call(ctx, http, action, MapArgs(port, protocol, internal_port, client, description, lease_s));
    }
  };

  if (version() == 2) {
    try {
      auto leaves = add("AddAnyPortMapping", suggested_port);
      const auto reserved = Decimal(leaves["NewReservedPort"]);
      const bool valid = reserved && *reserved >= 1 && *reserved <= 65535;
      return {valid ? static_cast<uint16_t>(*reserved) : suggested_port, lease_s};
    } catch (const UpnpError& e) {
      if (e.code() != 401 && e.code() != 501) ThrowUpnpMapErr(std::current_exception());
    }
  }

  std::exception_ptr last;
  const uint32_t end = std::min<uint32_t>(uint32_t{suggested_port} + 3, 65535);
  for (uint32_t candidate = suggested_port; candidate <= end; ++candidate) {
    const auto port = static_cast<uint16_t>(candidate);
    bool conflict = false;
    try {
      add("AddPortMapping", port);
      return {port, lease_s};
    } catch (const UpnpError& e) {
      last = std::current_exception();
      conflict = e.code() == 718;
    }
    if (conflict && Ours(ctx, http, protocol, client, internal_port, port)) {
      try {
        Call(ctx, http, "DeletePortMapping", DelArgs(protocol, port));
        add("AddPortMapping", port);
        return {port, lease_s};
      } catch (const UpnpError& e) {
        last = std::current_exception();
        conflict = e.code() == 718;
      }
    }
    if (!conflict) break;
  }
  ThrowUpnpMapErr(last);
}

bool Igd::Ours(const Ctx& ctx, HttpClient& http, std::string_view protocol, const Address& client,
               uint16_t internal_port, uint16_t external_port) const {
  std::map<std::string, std::string> leaves;
  try {
    leaves = Call(ctx, http, "GetSpecificPortMappingEntry", DelArgs(protocol, external_port));
  } catch (const Error&) {
    return false;
  }
  const auto addr = ParseIp(leaves["NewInternalClient"]);
  return addr && *addr == Unmap(client) && leaves["NewInternalPort"] == std::to_string(internal_port);
}

void Igd::Remove(const Ctx& ctx, HttpClient& http, std::string_view protocol, uint16_t external_port) const {
  try {
    Call(ctx, http, "DeletePortMapping", DelArgs(protocol, external_port));
  } catch (const UpnpError& e) {
    if (e.code() != 714) throw;
  }
}

void ThrowUpnpMapErr(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const UpnpError& u) {
    if (u.code() == 401) throw Error::Detailed(kUnsupported, std::string(": ") + u.what());
    if (u.code() == 606) throw Error::Detailed(kRefused, std::string(": ") + u.what());
    throw;
  }
}

Igd FetchIgd(const Ctx& ctx, HttpClient& http, const std::string& location, const Address& from) {
  const Address host = Unmap(from);
  if (!SameHost(location, host) || !(IsPrivate(host) || host.is_loopback())) {
    throw Error("portmap: ignoring UPnP location off the router");
  }
  HttpRequest req;
  req.url = location;
  req.max_body = kMaxDescription;
  const HttpResponse resp = http.Do(ctx, req);
  if (resp.status != 200) throw Error("portmap: UPnP description: HTTP " + std::to_string(resp.status));
  UpnpRoot root;
  try {
    root = ParseDescription(resp.body);
  } catch (const Error& e) {
    throw Wrap("portmap: UPnP description", e);
  }

  boost::urls::url base(location);
  const std::string url_base(base::Trim(root.url_base));
  if (!url_base.empty() && boost::urls::parse_uri(url_base) && SameHost(url_base, host)) {
    base = boost::urls::url(url_base);
  }
  for (const auto type : kServiceTypes) {
    const UpnpService* service = root.device.Find(type);
    if (service == nullptr) continue;
    const std::string text(base::Trim(service->control_url));
    const auto ref = boost::urls::parse_uri_reference(text);
    if (!ref) continue;
    boost::urls::url control;
    if (!boost::urls::resolve(base, *ref, control)) continue;
    if (SameHost(control.buffer(), host)) return {std::string(control.buffer()), std::string(type), host};
  }
  throw Error::Detailed(kUnsupported, " (no WAN connection service in the UPnP description)");
}

Igd FetchFirstIgd(const Ctx& ctx, HttpClient& http, const std::vector<SsdpAnswer>& answers) {
  if (answers.empty()) throw Error::Detailed(kUnsupported, " (no UPnP gateway answered)");
  struct Fetch {
    std::optional<Igd> igd;
    std::exception_ptr error;
    bool done = false;
  };
  std::vector<Fetch> fetches(answers.size());
  std::mutex mu;
  std::condition_variable cv;
  // The winner is known once every answer before it has failed.
  const auto decided = [&] {
    for (const Fetch& f : fetches) {
      if (!f.done) return false;
      if (f.igd) return true;
    }
    return true;
  };

  std::stop_source cancel;
  const std::stop_callback forward(ctx.stop(), [&] { cancel.request_stop(); });
  const Ctx each = Ctx::In(ctx.Left(kFetchAllTime), cancel.get_token());
  {
    std::vector<std::jthread> workers;
    try {
      for (size_t i = 0; i < answers.size(); ++i) {
        workers.emplace_back([&, i] {
          Fetch result;
          result.done = true;
          try {
            result.igd = FetchIgd(each, http, answers[i].location, answers[i].from);
          } catch (...) {
            result.error = std::current_exception();
          }
          {
            std::lock_guard lock(mu);
            fetches[i] = std::move(result);
          }
          cv.notify_all();
        });
      }
      std::unique_lock lock(mu);
      cv.wait(lock, decided);
    } catch (...) {
      cancel.request_stop();
      throw;
    }
    cancel.request_stop();
  }
  std::exception_ptr last;
  for (const Fetch& f : fetches) {
    if (f.igd) return *f.igd;
    last = f.error;
  }
  std::rethrow_exception(last);
}

Igd DiscoverIgd(const Ctx& ctx, HttpClient& http, const Address& local, const Address& gateway,
                std::string_view ssdp_to) {
  return FetchFirstIgd(ctx, http, SsdpSearch(ctx, local, ssdp_to, gateway));
}

}  // namespace tavrel::portmap
