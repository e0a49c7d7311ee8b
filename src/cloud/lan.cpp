#include "cloud/lan.h"

#include "base/ip.h"

namespace tavrel::cloud {
namespace {

constexpr size_t kMaxEndpoints = 8;

}  // namespace

std::vector<Endpoint> LanEndpoints(int port) {
  std::vector<Endpoint> v4s;
  std::vector<Endpoint> v6s;
  for (const base::InterfaceAddr& i : base::InterfaceAddrs()) {
    if (!i.netmask || !i.up || i.loopback || !base::IsPrivate(i.address)) continue;
    const base::IpAddress ip = base::Unmap(i.address);
    (ip.is_v4() ? v4s : v6s).push_back({ip.to_string(), port});
  }
  v4s.insert(v4s.end(), v6s.begin(), v6s.end());
  if (v4s.size() > kMaxEndpoints) v4s.resize(kMaxEndpoints);
  return v4s;
}

}  // namespace tavrel::cloud
