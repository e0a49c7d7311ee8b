#include "portmap/route_dump.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"

namespace tavrel::portmap {
namespace {

template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void ReadRoute(std::span<const uint8_t> body, std::vector<DefaultRoute>& out) {
  if (body.size() < sizeof(rtmsg)) throw Error("portmap: short route message");
  const auto rt = Load<rtmsg>(body.data());
  if (rt.rtm_family != AF_INET || rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST) return;
  uint32_t table = rt.rtm_table;
  std::optional<uint32_t> gateway;
  uint32_t metric = 0;
  size_t off = NLMSG_ALIGN(sizeof(rtmsg));
  while (off + sizeof(rtattr) <= body.size()) {
    const auto attr = Load<rtattr>(body.data() + off);
    if (attr.rta_len < sizeof(rtattr) || off + attr.rta_len > body.size()) throw Error("portmap: bad route attribute");
    const uint8_t* value = body.data() + off + RTA_LENGTH(0);
    const size_t value_len = attr.rta_len - RTA_LENGTH(0);
    if (value_len == 4) {
      if (attr.rta_type == RTA_GATEWAY) gateway = Load<uint32_t>(value);
      if (attr.rta_type == RTA_PRIORITY) metric = Load<uint32_t>(value);
      if (attr.rta_type == RTA_TABLE) table = Load<uint32_t>(value);
    }
    off += RTA_ALIGN(attr.rta_len);
  }
  if (table != RT_TABLE_MAIN || !gateway || *gateway == 0) return;
  boost::asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &*gateway, bytes.size());
  out.push_back({boost::asio::ip::address_v4(bytes), metric});
}

}  // namespace

bool ParseRouteDump(std::span<const uint8_t> data, std::vector<DefaultRoute>& out) {
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= data.size()) {
    const auto h = Load<nlmsghdr>(data.data() + off);
    if (h.nlmsg_len < sizeof(nlmsghdr) || off + h.nlmsg_len > data.size()) throw Error("portmap: bad netlink message");
    const auto body = data.subspan(off + NLMSG_HDRLEN, h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN));
    if (h.nlmsg_type == NLMSG_DONE) return true;
    if (h.nlmsg_type == NLMSG_ERROR) {
      // The kernel sends -errno; widen first so INT_MIN cannot overflow.
      const int64_t code = body.size() >= sizeof(int) ? -int64_t{Load<int>(body.data())} : 0;
      const bool known = code > 0 && code < 4096;
      throw Error(std::string("portmap: route dump: ") + (known ? std::strerror(static_cast<int>(code)) : "error"));
    }
    if (h.nlmsg_type == RTM_NEWROUTE) ReadRoute(body, out);
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  if (off != data.size()) throw Error("portmap: bad netlink message");
  return false;
}

std::optional<Address> PickGateway(const std::vector<DefaultRoute>& routes) {
  const DefaultRoute* best = nullptr;
  for (const auto& r : routes) {
    if (best == nullptr || r.metric < best->metric) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return best->gateway;
}

Address DefaultGateway() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) throw Error(std::string("portmap: netlink socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct {
    nlmsghdr h;
    rtmsg rt;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  if (send(fd, &req, sizeof req, 0) < 0) throw Error(std::string("portmap: route dump: ") + std::strerror(errno));
  std::vector<DefaultRoute> routes;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("portmap: route dump: ") + std::strerror(errno));
    }
    if (n == 0 || ParseRouteDump({buf.data(), static_cast<size_t>(n)}, routes)) break;
  }
  auto gw = PickGateway(routes);
  if (!gw) throw Error("portmap: no IPv4 default route");
  return *gw;
}

}  // namespace tavrel::portmap
