#include "provider/mihome/miss/cs2/udp_link.h"

#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <sstream>

#include "base/error.h"
#include "provider/mihome/miss/cs2/message.h"
#include "provider/mihome/miss/cs2/socket_wait.h"

namespace tavrel::provider::mihome::miss::cs2 {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr int kMaxSkipped = 64;

}  // namespace

struct UdpLink::Socket {
  asio::io_context io;
  udp::socket socket{io};
  asio::ip::address camera_ip;
  std::atomic<uint16_t> camera_port;
  // The one receive buffer, reused for every datagram.
  std::array<uint8_t, kMaxMessage> buf;
};

UdpLink::UdpLink(const std::string& ip, uint16_t port) : s_(std::make_unique<Socket>()) {
  boost::system::error_code ec;
  s_->camera_ip = asio::ip::make_address(ip, ec);
  if (ec) throw Error("cs2: bad camera address " + ip);
  s_->camera_port = port;
  const auto protocol = s_->camera_ip.is_v4() ? udp::v4() : udp::v6();
  s_->socket.open(protocol, ec);
  if (!ec) s_->socket.bind(udp::endpoint(protocol, 0), ec);
  if (!ec) s_->socket.non_blocking(true, ec);
  if (ec) throw Error("cs2: open udp socket: " + ec.message());
}

UdpLink::~UdpLink() = default;

std::optional<UdpLink::Datagram> UdpLink::ReadFrom(std::chrono::milliseconds wait, size_t min_size) {
  bool waited = false;
  // A flood from other sources must not keep the caller from its clock and
  // its stop checks: after this many skipped datagrams, report none.
  for (int skipped = 0; skipped < kMaxSkipped;) {
    udp::endpoint from;
    boost::system::error_code ec;
    // A datagram longer than the buffer is cut to it and then refused by its
    // length field.
    const size_t n = s_->socket.receive_from(asio::buffer(s_->buf), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (waited || !WaitReady(s_->socket.native_handle(), false, wait)) return std::nullopt;
      waited = true;
      continue;
    }
    // ICMP errors from earlier sends surface here; they say nothing about
    // the camera's next datagram.
    if (ec == asio::error::connection_refused || ec == asio::error::message_size) {
      ++skipped;
      continue;
    }
    if (ec) throw Error("cs2: read udp: " + ec.message());
    if (from.address() != s_->camera_ip || n < min_size) {
      ++skipped;
      continue;
    }
    return Datagram{std::span<const uint8_t>(s_->buf.data(), n), from.port()};
  }
  return std::nullopt;
}

void UdpLink::SetPeerPort(uint16_t port) { s_->camera_port = port; }
uint16_t UdpLink::peer_port() const { return s_->camera_port; }

std::optional<std::span<const uint8_t>> UdpLink::Read(std::chrono::milliseconds wait) {
  // Nothing shorter than a data message's header means anything once the
  // connection is up.
  auto d = ReadFrom(wait, kDataHeaderSize);
  if (!d) return std::nullopt;
  return d->bytes;
}

void UdpLink::Write(std::span<const uint8_t> message) {
  boost::system::error_code ec;
  s_->socket.send_to(asio::buffer(message.data(), message.size()), udp::endpoint(s_->camera_ip, s_->camera_port), 0,
                     ec);
  // A full send buffer loses the datagram as the network could; the
  // protocol resends what matters.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    throw Error("cs2: write udp: " + ec.message());
  }
}

void UdpLink::Post(std::span<const uint8_t> message) {
  try {
    Write(message);
  } catch (const Error&) {
    // Lost like any datagram; the read side reports a broken socket.
  }
}

std::string UdpLink::RemoteAddr() const {
  return (std::ostringstream() << udp::endpoint(s_->camera_ip, s_->camera_port)).str();
}

std::string UdpLink::LocalAddr() const {
  boost::system::error_code ec;
  return (std::ostringstream() << s_->socket.local_endpoint(ec)).str();
}

}  // namespace tavrel::provider::mihome::miss::cs2
