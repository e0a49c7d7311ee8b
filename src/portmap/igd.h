// UPnP Internet Gateway Device client (IGD 1 and 2): finds the router's WAN
// connection service and calls its SOAP actions. All HTTP goes through the
// HttpClient the caller passes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "portmap/addr.h"
#include "portmap/context.h"
#include "portmap/http_client.h"
#include "portmap/ssdp.h"

namespace tavrel::portmap {

// A SOAP fault of the router: "portmap: UPnP error <code> <description>".
class UpnpError : public Error {
 public:
  UpnpError(int code, std::string description);
  int code() const { return code_; }
  const std::string& description() const { return description_; }

 private:
  int code_;
  std::string description_;
};

// True when `url` is an http URL whose host is literally `address`.
bool SameHost(std::string_view url, const Address& address);

// The SOAP envelope of one action; argument values are escaped.
std::string SoapBody(std::string_view service_type, std::string_view action,
                     const std::vector<std::pair<std::string, std::string>>& args);

struct UpnpLease {
  uint16_t port = 0;
  uint32_t lease_s = 0;  // 0: permanent
};

// One usable WAN connection service.
struct Igd {
  std::string control;       // absolute control URL
  std::string service_type;  // one of the accepted types
  Address host;              // the device that answered the search

  int version() const { return service_type.ends_with(":2") ? 2 : 1; }

  using Args = std::vector<std::pair<std::string, std::string>>;
  // The leaf elements of the answer. A SOAP fault throws UpnpError.
  std::map<std::string, std::string> Call(const Ctx& ctx, HttpClient& http, std::string_view action,
                                          const Args& args) const;
  Address ExternalIP(const Ctx& ctx, HttpClient& http) const;
  // Maps `internal_port` of `client`, trying the suggested port and the
  // next three on conflicts; returns the port and lease obtained.
  UpnpLease Add(const Ctx& ctx, HttpClient& http, std::string_view protocol, const Address& client,
                uint16_t internal_port, uint16_t suggested_port, uint32_t lease_s,
                const std::string& description) const;
  // Whether the router's entry for external_port points at client:internal_port.
  bool Ours(const Ctx& ctx, HttpClient& http, std::string_view protocol, const Address& client,
            uint16_t internal_port, uint16_t external_port) const;
  // Deletes a mapping; an entry the router no longer has counts as deleted.
  void Remove(const Ctx& ctx, HttpClient& http, std::string_view protocol, uint16_t external_port) const;
};

// Reads the description at `location` that `from` announced and picks its
// WAN connection service. Only descriptions on `from` itself, a private or
// loopback address, are fetched.
Igd FetchIgd(const Ctx& ctx, HttpClient& http, const std::string& location, const Address& from);

// Fetches the descriptions of all `answers` at once, under one deadline of
// 3 s, and returns the service of the first answer in list order that yields
// one (waiting only for the answers before it); with none, the error of the
// last answer. No answers: kUnsupported "(no UPnP gateway answered)".
Igd FetchFirstIgd(const Ctx& ctx, HttpClient& http, const std::vector<SsdpAnswer>& answers);

// SSDP search from `local` to `ssdp_to`, then FetchFirstIgd over what it
// kept (the gateway's own answer first).
Igd DiscoverIgd(const Ctx& ctx, HttpClient& http, const Address& local, const Address& gateway,
                std::string_view ssdp_to);

// Rethrows `e` classified: UPnP 401 as kUnsupported, 606 as kRefused,
// anything else unchanged.
[[noreturn]] void ThrowUpnpMapErr(std::exception_ptr e);

}  // namespace tavrel::portmap
