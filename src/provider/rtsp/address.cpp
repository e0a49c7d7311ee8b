#include "provider/rtsp/address.h"

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "base/ip.h"
#include "live/task_group.h"
#include "provider/errors.h"
#include "provider/rtsp/text.h"

namespace tavrel::provider::rtsp {
namespace {

using base::ParseIp;

[[noreturn]] void NotLocal() { throw Invalid("the camera must be on the local network"); }

// getaddrinfo cannot be cancelled: a look-up that outlives its time-out runs
// on, up to the resolver's own limit (resolv.conf's timeout and attempts),
// on a thread of this owner, which joins its threads at exit. At most
// kMaxLookups run at once, so a resolver that hangs cannot pile threads up.
class Lookups {
 public:
  static constexpr int kMaxLookups = 4;

  static Lookups& Get() {
    static Lookups lookups;
    return lookups;
  }
  // False when kMaxLookups are still running.
  bool TryStart(std::function<void()> fn) {
    if (running_.fetch_add(1) >= kMaxLookups) {
      running_.fetch_sub(1);
      return false;
    }
    threads_.Start([this, fn = std::move(fn)](std::stop_token) {
      fn();
      running_.fetch_sub(1);
    });
    return true;
  }

 private:
  std::atomic<int> running_{0};
  live::TaskGroup threads_;
};

}  // namespace

std::optional<std::string> NormalIp(std::string_view text) {
  auto a = ParseIp(text);
  if (!a) return std::nullopt;
  return a->to_string();
}

bool IsPrivateIp(std::string_view ip) {
  auto a = ParseIp(ip);
  return a && base::IsPrivate(*a);
}

bool IsLocalIp(std::string_view ip) {
  auto a = ParseIp(ip);
  return a && (base::IsPrivate(*a) || a->is_loopback() || base::IsLinkLocal(*a));
}

std::vector<std::string> OwnAddresses() {
  std::vector<std::string> out;
  for (const base::InterfaceAddr& i : base::InterfaceAddrs()) {
    base::IpAddress a = base::Unmap(i.address);
    if (a.is_v6()) a = boost::asio::ip::address_v6(a.to_v6().to_bytes());  // without the zone
    out.push_back(a.to_string());
  }
  return out;
}

std::vector<std::string> LookupHost(std::string_view host) {
  // A late answer is dropped (see Lookups).
  auto result = std::make_shared<std::promise<std::pair<int, std::vector<std::string>>>>();
  auto answer = result->get_future();
  const bool started = Lookups::Get().TryStart([result, name = std::string(host)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    std::vector<std::string> out;
    for (addrinfo* i = rc == 0 ? list : nullptr; i; i = i->ai_next) {
      char h[NI_MAXHOST];
      if (getnameinfo(i->ai_addr, i->ai_addrlen, h, sizeof h, nullptr, 0, NI_NUMERICHOST) == 0)
        if (auto n = NormalIp(std::string(h).substr(0, std::string(h).find('%')))) out.push_back(*n);
    }
    if (list) freeaddrinfo(list);
    result->set_value({rc, std::move(out)});
  });
  if (!started) throw Error("rtsp: look up " + std::string(host) + ": too many look-ups still running");
  if (answer.wait_for(kLookupTimeout) != std::future_status::ready)
    throw Error("rtsp: look up " + std::string(host) + ": timeout");
  auto [rc, addrs] = answer.get();
  if (rc != 0) throw Error("rtsp: look up " + std::string(host) + ": " + gai_strerror(rc));
  if (addrs.empty()) throw Error("rtsp: look up " + std::string(host) + ": no address");
  return addrs;
}

std::string CheckTarget(const TargetPolicy& policy, std::string_view host, uint16_t port) {
  std::vector<std::string> addrs;
  if (auto n = NormalIp(host)) {
    addrs.push_back(*n);
  } else {
    addrs = policy.lookup ? policy.lookup(host) : LookupHost(host);
    if (addrs.empty()) throw Error("rtsp: look up " + std::string(host) + ": no address");
  }
  const bool own_port = std::find(policy.own_ports.begin(), policy.own_ports.end(), port) != policy.own_ports.end();
  const std::vector<std::string> own = own_port ? OwnAddresses() : std::vector<std::string>{};
  for (const std::string& s : addrs) {
    auto a = ParseIp(s);
    if (!a || !base::IsCameraTarget(*a, policy.allow_public)) NotLocal();
    if (std::find(own.begin(), own.end(), a->to_string()) != own.end()) NotLocal();
  }
  return addrs.front();
}

}  // namespace tavrel::provider::rtsp
