// The router port mapper: keeps one mapping of the hub's media port (UDP and
// TCP on the same number) on the home router with PCP, NAT-PMP or UPnP IGD,
// measures the NAT situation, and publishes a Report and the public
// candidates the WebRTC engine may offer.
//
// One Mapper per hub. Run is one long-lived task; Kick, Report and
// Candidates may be called from any thread and never wait for the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "portmap/addr.h"
#include "portmap/http_client.h"
#include "portmap/igd.h"
#include "portmap/pcp.h"
#include "portmap/stun_probe.h"

namespace tavrel::portmap {

struct Config {
  uint16_t port = 0;                  // the local media port; required
  std::string description;            // UPnP mapping description; "Tavrelon"
  std::chrono::seconds lifetime{0};   // lease asked for; 2 h when zero or below
  std::vector<std::string> stun_servers;  // "host:port"; DefaultStunServers()

  // Seams for tests; left empty they take the real thing.
  std::function<Address()> gateway;                        // DefaultGateway
  std::function<Address(const Address&)> local_addr;       // LocalAddrTowards
  uint16_t pmp_port = 0;                                   // 5351
  std::string ssdp_to;                                     // "239.255.255.250:1900"
  std::shared_ptr<HttpClient> http;                        // 3 s per request, no redirects
  base::Clock* clock = nullptr;                            // base::SystemClock()
  std::function<StunResult(const Ctx&, Family)> stun;      // ProbeStun over stun_servers
  std::function<bool()> ipv6;                              // HasGlobalIPv6
};

// Where the router mapping stands.
enum class MappingState { kOff, kProbing, kMapped, kFailed, kRefused, kUnsupported };
// "off", "probing", "mapped", "failed", "refused", "unsupported": the
// connectivity status's text.
const char* MappingStateName(MappingState s);

// The router mapping as the connectivity status shows it.
struct Status {
  MappingState state = MappingState::kOff;
  std::string protocol;       // pcp, nat-pmp, upnp-igd1, upnp-igd2
  std::string gateway;
  std::string external_ip;
  uint16_t port = 0;       // external UDP port
  uint16_t tcp_port = 0;   // external TCP port
  std::vector<std::string> transports;
  int64_t expires_at = 0;  // Unix seconds
  std::map<std::string, std::string> tried;  // protocol -> refused/unsupported/error
};

struct Report {
  bool ipv6 = false;
  Status upnp;
  std::optional<bool> cgnat;
  std::optional<bool> double_nat;
  std::optional<std::string> stun_reflexive;
  std::string nat_mapping;
  std::vector<std::string> advertised;  // "udp 198.51.100.7:8555"
  int64_t checked_at = 0;               // Unix seconds
};

json::OrderedJson ToJson(const Status& s);
json::OrderedJson ToJson(const Report& r);

struct Candidate {
  std::string transport;  // "udp" or "tcp"
  Endpoint public_addr;
  Endpoint local;
};

class Mapper {
 public:
  // Fills the defaults; starts nothing.
  explicit Mapper(Config cfg);
  ~Mapper();
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // Keeps the mapping until stop fires, then removes it from the router.
  // Call once. Every wait of a cycle (PCP, NAT-PMP, SSDP, UPnP HTTP, STUN
  // and its name look-ups) ends within milliseconds of stop; after it the
  // run publishes and logs nothing but the removal (bounded by 2 s, and only
  // when something was mapped).
  void Run(std::stop_token stop);
  // Asks for an immediate full cycle (fresh mapping and STUN check); a
  // request while one is pending is dropped. Never blocks.
  void Kick();
  Report GetReport() const;
  std::vector<Candidate> Candidates() const;

  // One cycle of Run, returning the delay to the next; tests drive it. A
  // ctx stopped during the cycle ends it at once with nothing published.
  std::chrono::milliseconds Cycle(const Ctx& ctx);
  // What Run does at its end; tests drive it.
  void Release();
  // What Run does on a kick.
  void ForceRenewal();

 private:
  struct Mapping;
  struct Outcome;
  struct StunView;

  Outcome MapAll(const Ctx& ctx, int64_t now_ms);
  Mapping MapPcp(const Ctx& ctx, int64_t now_ms);
  Mapping MapNatpmp(const Ctx& ctx, int64_t now_ms, std::optional<Address>& external);
  Mapping MapUpnp(const Ctx& ctx, int64_t now_ms, std::optional<Address>& external);
  void SetLifetimes(Mapping& m, int64_t lease_s, int64_t now_ms) const;
  void Unmap(const Ctx& ctx, const Mapping& m);
  StunView Probe(int64_t now_ms, bool force, const std::stop_token& stop);
  void Publish(const Mapping* m, const StunView& stun, Status status, int64_t now_ms);
  std::chrono::milliseconds Retry();

  Config cfg_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // guards report_ and cands_
  Report report_;
  std::vector<Candidate> cands_;

  std::mutex kick_mu_;  // guards the kick request and the waiting Run
  bool kick_pending_ = false;
  std::stop_source* waiting_ = nullptr;

  // Owned by the Run task.
  std::optional<Address> gw_;
  std::optional<Address> local_;
  std::unique_ptr<Mapping> cur_;
  int fails_ = 0;
  int64_t last_stun_ms_ = 0;
};

}  // namespace tavrel::portmap
