#include "portmap/mapper.h"

#include <algorithm>
#include <utility>

#include "base/ids.h"
#include "base/log.h"
#include "portmap/errors.h"
#include "portmap/natpmp.h"

namespace tavrel::portmap {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr int64_t kMs = 1000;

std::string Classify(const std::exception& e) {
  if (IsSentinel(e, kRefused)) return "refused";
  if (IsSentinel(e, kUnsupported)) return "unsupported";
  return "error";
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// Once the run is stopped a cycle ends quietly: no report, no log, no
// further exchange; Release then removes what was mapped.
bool Stopping(const Ctx& ctx) { return ctx.stop().stop_requested(); }

std::string Tri(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "unknown"; }

// The outcome map as "map[nat-pmp:unsupported pcp:refused]".
std::string TriedText(const std::map<std::string, std::string>& tried) {
  std::vector<std::string> pairs;
  for (const auto& [k, v] : tried) pairs.push_back(k + ":" + v);
  return "map[" + Join(pairs, " ") + "]";
}

bool Changed(const Report& a, const Report& b) {
  return a.upnp.state != b.upnp.state || a.upnp.protocol != b.upnp.protocol ||
         a.upnp.external_ip != b.upnp.external_ip || a.upnp.port != b.upnp.port ||
         a.upnp.tcp_port != b.upnp.tcp_port || a.upnp.gateway != b.upnp.gateway || Tri(a.cgnat) != Tri(b.cgnat) ||
         Tri(a.double_nat) != Tri(b.double_nat) ||
         a.stun_reflexive.value_or("unknown") != b.stun_reflexive.value_or("unknown") ||
         a.nat_mapping != b.nat_mapping || a.ipv6 != b.ipv6 || a.advertised != b.advertised;
}

PcpNonce NewNonce() {
  PcpNonce n;
  base::RandomBytes(n.data(), n.size());
  return n;
}

}  // namespace

const char* MappingStateName(MappingState s) {
  switch (s) {
    case MappingState::kOff: return "off";
    case MappingState::kProbing: return "probing";
    case MappingState::kMapped: return "mapped";
    case MappingState::kFailed: return "failed";
    case MappingState::kRefused: return "refused";
    case MappingState::kUnsupported: return "unsupported";
  }
  return "off";
}

struct Mapper::Mapping {
  std::string proto;
  std::optional<Address> external;
  uint16_t udp = 0;
  uint16_t tcp = 0;  // 0: no TCP mapping
  int64_t expires_ms = 0;  // 0: no limited lease
  int64_t renew_at_ms = 0;
  PcpNonce nonce_u{};
  PcpNonce nonce_t{};
  std::optional<Igd> igd;
};

struct Mapper::Outcome {
  std::optional<Mapping> mapping;  // set on success
  std::map<std::string, std::string> tried;
  std::optional<Mapping> partial;  // only an external address, after failures
};

struct Mapper::StunView {
  std::optional<Endpoint> reflexive;
  std::string mapping;
  bool ipv6 = false;
};

json::OrderedJson ToJson(const Status& s) {
  json::OrderedJson j;
  j["state"] = MappingStateName(s.state);
  if (!s.protocol.empty()) j["protocol"] = s.protocol;
  if (!s.gateway.empty()) j["gateway"] = s.gateway;
  if (!s.external_ip.empty()) j["external_ip"] = s.external_ip;
  if (s.port != 0) j["port"] = s.port;
  if (s.tcp_port != 0) j["tcp_port"] = s.tcp_port;
  if (!s.transports.empty()) j["transports"] = s.transports;
  if (s.expires_at != 0) j["expires_at"] = s.expires_at;
  if (!s.tried.empty()) j["tried"] = s.tried;
  return j;
}

json::OrderedJson ToJson(const Report& r) {
  json::OrderedJson j;
  j["ipv6"] = r.ipv6;
  j["upnp"] = ToJson(r.upnp);
  j["cgnat"] = r.cgnat ? json::OrderedJson(*r.cgnat) : json::OrderedJson(nullptr);
  j["double_nat"] = r.double_nat ? json::OrderedJson(*r.double_nat) : json::OrderedJson(nullptr);
  j["stun_reflexive"] = r.stun_reflexive ? json::OrderedJson(*r.stun_reflexive) : json::OrderedJson(nullptr);
  if (!r.nat_mapping.empty()) j["nat_mapping"] = r.nat_mapping;
  j["advertised"] = json::OrderedJson::array();
  for (const auto& a : r.advertised) j["advertised"].push_back(a);
  if (r.checked_at != 0) j["checked_at"] = r.checked_at;
  return j;
}

Mapper::Mapper(Config cfg) : cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : base::SystemClock()) {
  if (cfg_.description.empty()) cfg_.description = "Tavrelon";
  if (cfg_.lifetime <= 0s) cfg_.lifetime = 2h;
  if (cfg_.stun_servers.empty()) cfg_.stun_servers = DefaultStunServers();
  if (!cfg_.gateway) cfg_.gateway = DefaultGateway;
  if (!cfg_.local_addr) cfg_.local_addr = LocalAddrTowards;
  if (cfg_.pmp_port == 0) cfg_.pmp_port = 5351;
  if (cfg_.ssdp_to.empty()) cfg_.ssdp_to = "239.255.255.250:1900";
  if (!cfg_.http) cfg_.http = NewHttpClient(3s);
  if (!cfg_.stun) {
    cfg_.stun = [servers = cfg_.stun_servers](const Ctx& ctx, Family f) { return ProbeStun(ctx, f, servers); };
  }
  if (!cfg_.ipv6) cfg_.ipv6 = HasGlobalIPv6;
}

Mapper::~Mapper() = default;

void Mapper::Run(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    report_.upnp.state = MappingState::kProbing;
  }
  milliseconds delay{0};
  for (;;) {
    std::stop_source waker;
    bool kicked = false;
    {
      std::lock_guard lock(kick_mu_);
      std::swap(kicked, kick_pending_);
      if (!kicked) waiting_ = &waker;
    }
    if (!kicked) {
      std::stop_callback on_stop(stop, [&] { waker.request_stop(); });
      clock_.SleepFor(delay, waker.get_token());
      std::lock_guard lock(kick_mu_);
      waiting_ = nullptr;
      std::swap(kicked, kick_pending_);
    }
    if (stop.stop_requested()) break;
    if (kicked) ForceRenewal();
    delay = Cycle(Ctx(stop));
  }
  Release();
}

void Mapper::Kick() {
  std::lock_guard lock(kick_mu_);
  kick_pending_ = true;
  if (waiting_ != nullptr) waiting_->request_stop();
}

void Mapper::ForceRenewal() {
  if (cur_) cur_->renew_at_ms = 0;
  last_stun_ms_ = 0;
}

Report Mapper::GetReport() const {
  std::lock_guard lock(mu_);
  return report_;
}

std::vector<Candidate> Mapper::Candidates() const {
  std::lock_guard lock(mu_);
  return cands_;
}

milliseconds Mapper::Cycle(const Ctx& ctx) {
  const int64_t now = clock_.NowMs();
  std::optional<Address> gw;
  std::optional<Address> local;
  try {
    gw = cfg_.gateway();
    local = cfg_.local_addr(*gw);
  } catch (const std::exception& e) {
    log::Debug("port mapping: no gateway", {log::Err(e)});
    cur_.reset();
    gw_.reset();
    local_.reset();
    Status status;
    status.state = MappingState::kFailed;
    status.tried = {{"gateway", "error"}};
    Publish(nullptr, {}, std::move(status), now);
    return Retry();
  }
  if (cur_ && (gw != gw_ || local != local_)) {
    try {
      Unmap(ctx.Within(1s), *cur_);
    } catch (const std::exception&) {
      // The old router's entry runs out by its lease.
    }
    cur_.reset();
  }
  gw_ = gw;
  local_ = local;
  Status status;
  status.state = MappingState::kMapped;
  status.gateway = gw->to_string();

  if (!cur_ || now >= cur_->renew_at_ms) {
    Outcome out = MapAll(ctx, now);
    if (Stopping(ctx)) {
      // What the router holds for us (the new mapping, else the old one)
      // stays known, so Release removes it.
      if (out.mapping) cur_ = std::make_unique<Mapping>(std::move(*out.mapping));
      return milliseconds(0);
    }
    if (!out.mapping) {
      cur_.reset();
      const auto has = [&](const char* v) {
        return std::any_of(out.tried.begin(), out.tried.end(), [&](const auto& kv) { return kv.second == v; });
      };
      status.state = has("refused") ? MappingState::kRefused
                     : has("error") ? MappingState::kFailed
                                    : MappingState::kUnsupported;
      status.tried = out.tried;
      if (out.partial && out.partial->external) status.external_ip = out.partial->external->to_string();
      const StunView stun = Probe(now, true, ctx.stop());
      if (Stopping(ctx)) return milliseconds(0);
      Publish(out.partial ? &*out.partial : nullptr, stun, std::move(status), now);
      return Retry();
    }
    cur_ = std::make_unique<Mapping>(std::move(*out.mapping));
    fails_ = 0;
  }
  const StunView stun = Probe(now, false, ctx.stop());
  if (Stopping(ctx)) return milliseconds(0);
  Publish(cur_.get(), stun, std::move(status), now);
  return std::clamp(milliseconds(cur_->renew_at_ms - now), milliseconds(30s), milliseconds(10min));
}

milliseconds Mapper::Retry() {
  static constexpr milliseconds kBackoff[] = {60s, 5min, 15min, 30min};
  const milliseconds delay = kBackoff[std::min(fails_, 3)];
  ++fails_;
  return delay;
}

Mapper::Outcome Mapper::MapAll(const Ctx& ctx, int64_t now) {
  std::vector<std::string> order = {"pcp", "nat-pmp", "upnp"};
  if (cur_) {
    const std::string first = cur_->proto.starts_with("upnp") ? "upnp" : cur_->proto;
    if (auto it = std::find(order.begin(), order.end(), first); it != order.end()) {
      std::rotate(order.begin(), it, it + 1);
    }
  }
  Outcome out;
  std::optional<Address> kept;
  for (const auto& proto : order) {
    std::optional<Address> external;
    try {
      if (proto == "pcp") {
        out.mapping = MapPcp(ctx, now);
      } else if (proto == "nat-pmp") {
        out.mapping = MapNatpmp(ctx, now, external);
      } else {
        out.mapping = MapUpnp(ctx, now, external);
      }
      out.tried.clear();
      return out;
    } catch (const std::exception& e) {
      if (Stopping(ctx)) break;
      out.tried[proto] = Classify(e);
      log::Debug("port mapping: attempt failed", {{"protocol", proto}, log::Err(e)});
      if (external && !kept) kept = external;
    }
    if (ctx.Passed()) break;
  }
  if (kept) {
    out.partial.emplace();
    out.partial->external = kept;
  }
  return out;
}

void Mapper::SetLifetimes(Mapping& m, int64_t lease_s, int64_t now) const {
  if (lease_s <= 0) {
    m.expires_ms = 0;
    m.renew_at_ms = now + 20 * 60 * kMs;
    return;
  }
  m.expires_ms = now + lease_s * kMs;
  m.renew_at_ms = now + std::clamp<int64_t>(lease_s * kMs / 2, 30 * kMs, 20 * 60 * kMs);
}

Mapper::Mapping Mapper::MapPcp(const Ctx& ctx, int64_t now) {
  Mapping m;
  m.proto = "pcp";
  m.nonce_u = NewNonce();
  m.nonce_t = NewNonce();
  uint16_t want_udp = cfg_.port;
  uint16_t want_tcp = cfg_.port;
  if (cur_ && cur_->proto == "pcp") {
    m.nonce_u = cur_->nonce_u;
    m.nonce_t = cur_->nonce_t;
    want_udp = cur_->udp;
    want_tcp = cur_->tcp != 0 ? cur_->tcp : cfg_.port;
  }
  const auto lifetime = static_cast<uint32_t>(cfg_.lifetime.count());
  const auto udp = PcpMapCall(ctx, *gw_, cfg_.pmp_port, *local_, m.nonce_u, "udp", cfg_.port, want_udp, lifetime);
  m.external = udp.external;
  m.udp = udp.external_port;
  SetLifetimes(m, udp.lifetime_s, now);
  try {
    m.tcp = PcpMapCall(ctx, *gw_, cfg_.pmp_port, *local_, m.nonce_t, "tcp", cfg_.port, want_tcp, lifetime)
                .external_port;
  } catch (const std::exception& e) {
    if (!Stopping(ctx)) log::Debug("port mapping: no TCP mapping", {{"protocol", "pcp"}, log::Err(e)});
  }
  return m;
}

Mapper::Mapping Mapper::MapNatpmp(const Ctx& ctx, int64_t now, std::optional<Address>& external) {
  Mapping m;
  m.proto = "nat-pmp";
  external = NatpmpExternalAddress(ctx, *gw_, cfg_.pmp_port);
  m.external = external;
  uint16_t want_udp = cfg_.port;
  uint16_t want_tcp = cfg_.port;
  if (cur_ && cur_->proto == "nat-pmp") {
    want_udp = cur_->udp;
    want_tcp = cur_->tcp != 0 ? cur_->tcp : cfg_.port;
  }
  const auto lifetime = static_cast<uint32_t>(cfg_.lifetime.count());
  const auto udp = NatpmpMap(ctx, *gw_, cfg_.pmp_port, "udp", cfg_.port, want_udp, lifetime);
  m.udp = udp.external_port;
  SetLifetimes(m, udp.lifetime_s, now);
  try {
    m.tcp = NatpmpMap(ctx, *gw_, cfg_.pmp_port, "tcp", cfg_.port, want_tcp, lifetime).external_port;
  } catch (const std::exception& e) {
    if (!Stopping(ctx)) log::Debug("port mapping: no TCP mapping", {{"protocol", "nat-pmp"}, log::Err(e)});
  }
  return m;
}

Mapper::Mapping Mapper::MapUpnp(const Ctx& ctx, int64_t now, std::optional<Address>& external) {
  const bool cached = cur_ && cur_->igd;
  const Igd igd = cached ? *cur_->igd : DiscoverIgd(ctx, *cfg_.http, *local_, *gw_, cfg_.ssdp_to);
  Mapping m;
  m.proto = igd.version() == 2 ? "upnp-igd2" : "upnp-igd1";
  try {
    external = igd.ExternalIP(ctx, *cfg_.http);
  } catch (const std::exception&) {
    // The cached service may be gone; the next attempt discovers afresh.
    if (cached) cur_->igd.reset();
    throw;
  }
  m.external = external;
  uint16_t want_udp = cfg_.port;
  uint16_t want_tcp = cfg_.port;
  if (cur_ && cur_->igd) {
    want_udp = cur_->udp;
    want_tcp = cur_->tcp != 0 ? cur_->tcp : cfg_.port;
  }
  const auto lifetime = static_cast<uint32_t>(cfg_.lifetime.count());
  const auto udp = igd.Add(ctx, *cfg_.http, "udp", *local_, cfg_.port, want_udp, lifetime, cfg_.description);
  m.udp = udp.port;
  SetLifetimes(m, udp.lease_s, now);
  try {
    m.tcp = igd.Add(ctx, *cfg_.http, "tcp", *local_, cfg_.port, want_tcp, lifetime, cfg_.description).port;
  } catch (const std::exception& e) {
    if (!Stopping(ctx)) log::Debug("port mapping: no TCP mapping", {{"protocol", m.proto}, log::Err(e)});
  }
  m.igd = igd;
  return m;
}

void Mapper::Unmap(const Ctx& ctx, const Mapping& m) {
  std::vector<std::string> errors;
  const auto attempt = [&](const auto& remove) {
    try {
      remove();
    } catch (const std::exception& e) {
      errors.emplace_back(e.what());
    }
  };
  const auto halves = {std::pair<const char*, uint16_t>{"udp", m.udp}, {"tcp", m.tcp}};
  for (const auto& half : halves) {
    const char* proto = half.first;
    const uint16_t port = half.second;
    if (port == 0) continue;
    const auto& nonce = std::string_view(proto) == "udp" ? m.nonce_u : m.nonce_t;
    if (m.proto == "pcp") {
      attempt([&] { PcpMapCall(ctx, *gw_, cfg_.pmp_port, *local_, nonce, proto, cfg_.port, 0, 0); });
    } else if (m.proto == "nat-pmp") {
      attempt([&] { NatpmpMap(ctx, *gw_, cfg_.pmp_port, proto, cfg_.port, 0, 0); });
    } else if (m.igd) {
      attempt([&] { m.igd->Remove(ctx, *cfg_.http, proto, port); });
    }
  }
  if (!errors.empty()) throw Error(Join(errors, "; "));
}

Mapper::StunView Mapper::Probe(int64_t now, bool force, const std::stop_token& stop) {
  StunView view;
  if (!force && last_stun_ms_ != 0 && now - last_stun_ms_ < 10 * 60 * kMs) {
    std::lock_guard lock(mu_);
    if (report_.stun_reflexive) {
      if (auto a = ParseIp(*report_.stun_reflexive)) view.reflexive = Endpoint{*a, 0};
    }
    view.mapping = report_.nat_mapping;
    view.ipv6 = report_.ipv6;
    return view;
  }
  last_stun_ms_ = now;
  const Ctx ctx(stop);
  if (Stopping(ctx)) return view;
  try {
    const StunResult r = cfg_.stun(ctx.Within(4s), Family::kV4);
    view.reflexive = r.reflexive;
    view.mapping = r.mapping;
  } catch (const std::exception& e) {
    if (Stopping(ctx)) return view;
    log::Debug("port mapping: STUN check failed", {log::Err(e)});
  }
  if (cfg_.ipv6()) {
    try {
      view.ipv6 = cfg_.stun(ctx.Within(4s), Family::kV6).reflexive.address.is_v6();
    } catch (const std::exception& e) {
      if (!Stopping(ctx)) log::Debug("port mapping: IPv6 STUN check failed", {log::Err(e)});
    }
  }
  return view;
}

void Mapper::Publish(const Mapping* m, const StunView& stun, Status status, int64_t now) {
  const std::optional<Address> external = m ? m->external : std::nullopt;
  const bool mapped = status.state == MappingState::kMapped && m != nullptr;
  if (mapped) {
    status.protocol = m->proto;
    if (external) status.external_ip = external->to_string();
    status.port = m->udp;
    status.transports = {"udp"};
    if (m->tcp != 0) {
      status.tcp_port = m->tcp;
      status.transports.push_back("tcp");
    }
    if (m->expires_ms != 0) status.expires_at = m->expires_ms / kMs;
  }
  Report r;
  r.ipv6 = stun.ipv6;
  r.upnp = std::move(status);
  r.nat_mapping = stun.mapping;
  r.checked_at = now / kMs;
  if (stun.reflexive) r.stun_reflexive = stun.reflexive->address.to_string();
  if (external) {
    r.cgnat = IsCgnat(*external);
    r.double_nat = !IsPublic(*external) || (stun.reflexive && stun.reflexive->address != *external);
  }
  std::vector<Candidate> cands;
  if (mapped && external && IsPublic(*external) && (!stun.reflexive || stun.reflexive->address == *external)) {
    cands.push_back({"udp", {*external, m->udp}, {*local_, cfg_.port}});
    if (m->tcp != 0) cands.push_back({"tcp", {*external, m->tcp}, {*local_, cfg_.port}});
  }
  for (const auto& c : cands) r.advertised.push_back(c.transport + " " + ToString(c.public_addr));

  Report old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(report_, r);
    cands_ = std::move(cands);
  }
  if (!Changed(old, r)) return;
  log::Info("connectivity", {{"mapping", MappingStateName(r.upnp.state)},
                             {"protocol", r.upnp.protocol},
                             {"gateway", r.upnp.gateway},
                             {"wan", r.upnp.external_ip},
                             {"port", static_cast<int>(r.upnp.port)},
                             {"transports", Join(r.upnp.transports, "+")},
                             {"tried", TriedText(r.upnp.tried)},
                             {"cgnat", Tri(r.cgnat)},
                             {"double_nat", Tri(r.double_nat)},
                             {"public", r.stun_reflexive.value_or("unknown")},
                             {"nat_mapping", r.nat_mapping},
                             {"ipv6", r.ipv6},
                             {"advertised", Join(r.advertised, ", ")}});
}

void Mapper::Release() {
  if (!cur_) return;
  try {
    Unmap(Ctx::In(2s), *cur_);
    log::Info("port mapping: removed from the router", {{"protocol", cur_->proto}});
  } catch (const std::exception& e) {
    log::Info("port mapping: could not remove it from the router; it expires by itself", {log::Err(e)});
  }
  cur_.reset();
  std::lock_guard lock(mu_);
  report_.upnp = Status{};
  report_.advertised.clear();
  cands_.clear();
}

}  // namespace tavrel::portmap
