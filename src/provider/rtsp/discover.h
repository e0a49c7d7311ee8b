// Finding cameras on the networks this machine is attached to, before the
// owner adds one by hand: ONVIF devices answering a WS-Discovery probe,
// hosts whose camera ports accept a connection, RTSP server banners and the
// neighbour (ARP) table, with each host's brand guessed. Bounded to 3.8 s of
// network work; never fails (a failing source only leaves its part empty).
//
// Every network operation is a replaceable member of DiscoverNet. Runs on
// the caller's thread; starts and joins its own worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "provider/rtsp/onvif.h"

namespace tavrel::provider::rtsp {

inline constexpr std::chrono::milliseconds kDiscoverTime{3800};
inline constexpr std::chrono::milliseconds kFirstPhase{2600};
inline constexpr std::chrono::milliseconds kWsReadWindow{2500};
inline constexpr std::chrono::milliseconds kKnockTimeout{500};
inline constexpr uint16_t kScanPorts[] = {554, 2020, 8000, 37777};
inline constexpr size_t kKnocksInFlight = 256;
inline constexpr size_t kMaxSubnets = 4;

// An IPv4 prefix that keeps the interface's own address.
struct Prefix {
  uint32_t addr = 0;  // host order
  int bits = 24;
  uint32_t Network() const { return bits == 0 ? 0 : addr & (~0u << (32 - bits)); }
  uint32_t Broadcast() const { return Network() | (bits == 32 ? 0 : ~0u >> bits); }
};
std::string Ipv4Text(uint32_t addr);

struct WsMatch {
  std::string host, xaddr, scopes;
};

struct Found {
  std::string host;
  std::vector<uint16_t> ports;
  std::string brand, name, model, onvif, mac;
};
json::Json FoundJson(const Found& f);

struct DiscoverNet {
  std::function<std::vector<Prefix>()> subnets;
  std::function<std::vector<WsMatch>(const Deadline&)> ws_discover;
  std::function<bool(const Deadline&, const std::string& ip, uint16_t port)> knock;
  std::function<std::string(const Deadline&, const std::string& ip, uint16_t port)> banner;
  std::function<std::map<std::string, std::string>()> neighbors;
};
DiscoverNet WithDefaults(DiscoverNet net);

// `leave_out`: hosts already known (the store's cameras). Public addresses
// found by WS-Discovery are dropped unless allow_public.
std::vector<Found> Discover(const DiscoverNet& net, bool allow_public, std::stop_token stop,
                            const std::vector<std::string>& leave_out);

// The parts, exposed for tests.
bool SkipInterface(std::string_view name);
// Prefix of one interface address: only private IPv4; the mask's length
// raised to 24 when shorter or not contiguous.
std::optional<Prefix> LanPrefix(uint32_t addr, uint32_t mask);
// Up to kMaxSubnets distinct networks, in order.
std::vector<Prefix> DistinctSubnets(const std::vector<Prefix>& prefixes);
std::vector<Prefix> LocalSubnets();
std::map<std::string, std::vector<uint16_t>> Knock(const DiscoverNet& net, const Deadline& d,
                                                   const std::vector<Prefix>& subnets);
std::string ProbeMessage();
std::optional<WsMatch> ParseProbeMatch(std::string_view datagram, const std::string& sender);
std::string Scope(std::string_view scopes, std::string_view name);
std::vector<WsMatch> WsDiscover(const Deadline& d);
std::string ServerHeader(std::string_view reply);
std::string RtspBanner(const Deadline& d, const std::string& ip, uint16_t port);
std::map<std::string, std::string> ParseArp(std::string_view text);
std::map<std::string, std::string> Neighbors();

}  // namespace tavrel::provider::rtsp
