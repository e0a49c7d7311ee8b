#include "tutk/conn.h"

#include <poll.h>
#include <pthread.h>

#include <boost/asio/ip/udp.hpp>
#include <charconv>
#include <sstream>
#include <stop_token>

#include "base/log.h"
#include "tutk/dispatch.h"
#include "tutk/errors.h"
#include "tutk/scramble.h"
#include "tutk/session25.h"

namespace tavrel::tutk {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr base::Millis kConnectLimit{5000};
constexpr base::Millis kResend{1000};
constexpr int kCommandSends = 5;
// The longest a read waits on the socket before its caller checks the
// clock, Close and the deadline again.
constexpr int kWaitSliceMs = 20;
// A flood from other sources must not keep a reader from its clock.
constexpr int kMaxSkipped = 64;
constexpr uint8_t kFirstSession25 = 25;

// "ip", "ip:port" or "[ipv6]:port".
std::pair<asio::ip::address, uint16_t> SplitHost(const std::string& host) {
  boost::system::error_code ec;
  auto bare = asio::ip::make_address(host, ec);
  if (!ec) return {bare, kDirectPort};
  const auto colon = host.rfind(':');
  if (colon != std::string::npos) {
    std::string ip = host.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    uint16_t port = 0;
    const char* first = host.data() + colon + 1;
    const char* last = host.data() + host.size();
    const auto [end, perr] = std::from_chars(first, last, port);
    auto address = asio::ip::make_address(ip, ec);
    if (!ec && perr == std::errc() && end == last && first != last && port != 0) return {address, port};
  }
  throw Error("tutk: bad camera address " + host);
}

}  // namespace

struct Conn::Socket {
  asio::io_context io;
  udp::socket socket{io};
  udp::endpoint camera;  // guarded by send_mu_
};

struct Conn::CommandWait {
  std::atomic<bool> acked{false};
  // Fired by the acknowledgement, by Close or by the connection's end.
  std::stop_source done;
};

Conn::Conn(base::Clock& clock)
    : clock_(clock), socket_(std::make_unique<Socket>()), session_id_(GenSessionID(clock.NowMs() * 1'000'000)) {}

std::unique_ptr<Conn> Dial(const std::string& host, std::string_view uid, std::string_view user,
                           std::string_view password, base::Clock& clock) {
  const auto [ip, port] = SplitHost(host);
  std::unique_ptr<Conn> c(new Conn(clock));
  auto& s = *c->socket_;
  s.camera = udp::endpoint(ip, port);
  boost::system::error_code ec;
  const auto protocol = ip.is_v4() ? udp::v4() : udp::v6();
  s.socket.open(protocol, ec);
  if (!ec) s.socket.bind(udp::endpoint(protocol, 0), ec);
  if (!ec) s.socket.non_blocking(true, ec);
  if (ec) throw Error("tutk: open udp socket: " + ec.message());
  c->deadline_ms_ = clock.NowMs() + kConnectLimit.count();
  // Failures close the socket with the connection.
  if (port == kLookupPort) {
    c->ConnectRemote(uid);
  } else {
    c->ConnectDirect(uid);
  }
  const auto sid = MakeSessionIdentifier(c->session_id_);
  DatagramWriter& writer = *c;
  if (c->ver_.at(0) < kFirstSession25) {
    c->session_ = std::make_unique<Session16>(writer, sid, clock);
  } else {
    c->session_ = std::make_unique<Session25>(writer, sid, clock);
  }
  c->ClientStart(user, password);
  c->receive_ = std::jthread([conn = c.get()](std::stop_token stop) { conn->Run(stop); });
  return c;
}

std::unique_ptr<Conn> DialMiss(const std::string& host, std::string_view uid, std::string_view password,
                               base::Clock& clock) {
  if (password.empty()) throw Error("tutk: the MISS login password is not set");
  return Dial(host, uid, kMissUser, password, clock);
}

Conn::~Conn() { Close(); }

std::optional<size_t> Conn::Read(std::span<uint8_t> buf) {
  bool waited = false;
  for (int skipped = 0; skipped < kMaxSkipped;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = socket_->socket.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (waited) return std::nullopt;
      pollfd p{socket_->socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, kWaitSliceMs) <= 0) return std::nullopt;
      waited = true;
      continue;
    }
    // ICMP errors from earlier sends say nothing about the next datagram.
    if (ec == asio::error::connection_refused || ec == asio::error::message_size) {
      ++skipped;
      continue;
    }
    if (ec) throw Error("tutk: read udp: " + ec.message());
    {
      std::lock_guard lock(send_mu_);
      if (from.address() != socket_->camera.address() || n < kHeaderSize) {
        ++skipped;
        continue;
      }
      // The camera may answer from another port; later sends follow it.
      socket_->camera.port(from.port());
    }
    ReverseTransCodePartial(buf.first(n), buf.first(n));
    return n;
  }
  return std::nullopt;
}

void Conn::Write(std::span<const uint8_t> message) {
  std::lock_guard lock(send_mu_);
  WriteLocked(message);
}

void Conn::WriteLocked(std::span<const uint8_t> message) {
  const Bytes scrambled = Scrambled(message);
  boost::system::error_code ec;
  socket_->socket.send_to(asio::buffer(scrambled), socket_->camera, 0, ec);
  // A full send buffer loses the datagram as the network could.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    throw Error("tutk: write udp: " + ec.message());
  }
}

void Conn::CheckDeadline() const {
  const int64_t deadline = deadline_ms_;
  if (deadline != 0 && clock_.NowMs() >= deadline) throw Error(kErrTimeout);
}

Bytes Conn::WriteAndWait(const std::vector<Bytes>& messages,
                         const std::function<bool(std::span<const uint8_t>)>& test) {
  std::array<uint8_t, kMaxDatagram> buf;
  int64_t next_send = clock_.NowMs();
  bool sending = true;
  for (;;) {
    CheckDeadline();
    if (sending && clock_.NowMs() >= next_send) {
      try {
        for (const auto& m : messages) Write(m);
      } catch (const Error& e) {
        // The deadline ends the wait.
        log::Debug("tutk: connect send failed", {log::Err(e)});
        sending = false;
      }
      next_send += kResend.count();
    }
    const auto n = Read(buf);
    if (n && test(std::span<const uint8_t>(buf.data(), *n))) return Bytes(buf.begin(), buf.begin() + *n);
  }
}

void Conn::ConnectDirect(std::string_view uid) {
  constexpr std::array<uint8_t, 4> kReply{0x02, 0x06, 0x12, 0x00};
  const Bytes reply = WriteAndWait({ConnectByUID(ConnectKind::kDirectRequest, uid, session_id_)},
                                   [&](std::span<const uint8_t> m) { return KindAt8(m, kReply); });
  const size_t n = reply.size();
  // The kind at 8 makes the reply at least 12 bytes; the SDK bytes sit at
  // n-16 and above, which a shorter reply does not have.
  if (n < kHeaderSize) throw Error("tutk: short direct connect reply");
  ver_ = {reply[2], reply[n - 13], reply[n - 14], reply[n - 15], reply[n - 16]};
  Write(ConnectByUID(ConnectKind::kDirectConfirm, uid, session_id_));
}

void Conn::ConnectRemote(std::string_view uid) {
  constexpr std::array<uint8_t, 3> kLookupReply{0x01, 0x03, 0x43};
  constexpr std::array<uint8_t, 3> kConnectReply{0x04, 0x04, 0x33};
  // A reply too short to carry the camera's address is skipped.
  const Bytes lookup =
      WriteAndWait({ConnectByUID(ConnectKind::kRemoteLookup, uid, session_id_)},
                   [&](std::span<const uint8_t> m) { return m.size() >= 44 && KindAt8(m, kLookupReply); });
  const asio::ip::address_v4 ip(std::array<uint8_t, 4>{lookup[40], lookup[41], lookup[42], lookup[43]});
  const uint16_t port = static_cast<uint16_t>(lookup[38] << 8 | lookup[39]);
  // The lookup may only send us on to a camera on some network, never to
  // this machine, a group or nowhere.
  if (ip.is_loopback() || ip.is_multicast() || ip.is_unspecified() || port == 0) {
    throw Error("tutk: lookup named an unusable camera address " + ip.to_string() + ":" + std::to_string(port));
  }
  {
    std::lock_guard lock(send_mu_);
    socket_->camera = udp::endpoint(ip, port);
  }
  const Bytes reply = WriteAndWait({ConnectByUID(ConnectKind::kRemoteConnect, uid, session_id_)},
                                   [&](std::span<const uint8_t> m) { return KindAt8(m, kConnectReply); });
  if (reply.size() == 52) {
    ver_ = {reply[2], reply[51], reply[50], reply[49], reply[48]};
  } else {
    ver_ = {reply[2]};
  }
  Write(ConnectByUID(ConnectKind::kRemoteConfirm, uid, session_id_));
}

void Conn::ClientStart(std::string_view user, std::string_view password) {
  WriteAndWait({session_->ClientStart(0, user, password), session_->ClientStart(1, user, password)},
               [](std::span<const uint8_t> m) { return m.size() >= 84 && m[28] == 0 && (m[29] == 0x14 || m[29] == 0x21); });
}

void Conn::Run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "tutk-receive");
  std::array<uint8_t, kMaxDatagram> buf;
  UnknownLog unknown;
  try {
    for (;;) {
      if (stop.stop_requested()) throw Error(kErrClosed);
      CheckDeadline();
      const auto n = Read(buf);
      if (!n) continue;
      const std::span<uint8_t> message(buf.data(), *n);
      switch (HandleMsg(message, *session_, *this)) {
        case Outcome::kUnknown:
          unknown.Note(message, clock_.NowMs());
          break;
        case Outcome::kCommandAck:
          if (auto wait = cmd_ack_.load()) {
            wait->acked = true;
            wait->done.request_stop();
          }
          break;
        case Outcome::kFrameQueueFull:
          throw Error(kErrFrameQueueFull);
        case Outcome::kHandled:
          break;
      }
    }
  } catch (const Error& e) {
    End(e);
  } catch (const std::exception& e) {
    End(Error(std::string("tutk: ") + e.what()));
  }
}

void Conn::End(const Error& error) {
  terminal_.Set(error);
  if (session_) session_->Close();
  if (auto wait = cmd_ack_.load()) wait->done.request_stop();
}

Command Conn::ReadCommand() {
  auto c = session_->RecvIOCtrl();
  if (!c) terminal_.Throw();
  return std::move(*c);
}

Frame Conn::ReadPacket() {
  auto f = session_->RecvFrameData();
  if (!f) terminal_.Throw();
  return std::move(*f);
}

void Conn::WriteCommand(uint32_t id, std::span<const uint8_t> body) {
  std::lock_guard lock(cmd_mu_);
  if (terminal_.ended()) terminal_.Throw();
  const Bytes message = session_->SendIOCtrl(id, body);
  auto wait = std::make_shared<CommandWait>();
  cmd_ack_.store(wait);
  struct Unpublish {
    std::atomic<std::shared_ptr<CommandWait>>& slot;
    ~Unpublish() { slot.store(nullptr); }
  } unpublish{cmd_ack_};
  // The receive task may have ended before the wait was published.
  if (terminal_.ended()) terminal_.Throw();
  for (int send = 1;; ++send) {
    // Each resend takes a new channel sequence number, same command number.
    session_->SessionWrite(0, message);
    clock_.SleepFor(kResend, wait->done.get_token());
    if (wait->acked) return;
    if (terminal_.ended()) terminal_.Throw();
    if (send == kCommandSends) throw Error::Detailed(kErrNotAcknowledged, " " + std::to_string(id));
  }
}

void Conn::SendCommandOnce(uint32_t id, std::span<const uint8_t> body) {
  // A command waiting for its acknowledgement holds the lock for up to 5 s:
  // the parting command is left out rather than wait behind it.
  std::unique_lock lock(cmd_mu_, std::try_to_lock);
  if (!lock) return;
  if (terminal_.ended()) terminal_.Throw();
  session_->SessionWrite(0, session_->SendIOCtrl(id, body));
}

void Conn::WritePacket(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  auto message = session_->SendFrameData(header, payload);
  if (!message) throw Error(kErrNoFrameMessage);
  session_->SessionWrite(1, std::move(*message));
}

void Conn::SetDeadline(int64_t unix_ms) { deadline_ms_ = unix_ms; }

void Conn::Close() {
  std::call_once(close_once_, [this] {
    if (receive_.joinable()) {
      receive_.request_stop();
      receive_.join();
    }
    End(Error(kErrClosed));
    boost::system::error_code ec;
    socket_->socket.close(ec);
  });
}

std::string Conn::RemoteAddr() const {
  std::lock_guard lock(send_mu_);
  return (std::ostringstream() << socket_->camera).str();
}

std::string Conn::LocalAddr() const {
  boost::system::error_code ec;
  return (std::ostringstream() << socket_->socket.local_endpoint(ec)).str();
}

std::string Conn::Version() const {
  std::string v = "TUTK/" + std::to_string(ver_.at(0));
  if (ver_.size() == 5) {
    v += " SDK " + std::to_string(ver_[1]) + "." + std::to_string(ver_[2]) + "." + std::to_string(ver_[3]) + "." +
         std::to_string(ver_[4]);
  }
  return v;
}

}  // namespace tavrel::tutk
