#include "provider/mihome/miss/cs2/tcp_link.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <sstream>

#include "provider/mihome/miss/cs2/errors.h"
#include "provider/mihome/miss/cs2/message.h"
#include "provider/mihome/miss/cs2/socket_wait.h"
#include "provider/mihome/miss/cs2/tcp_framer.h"

namespace tavrel::provider::mihome::miss::cs2 {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One socket read's worth.
constexpr size_t kReadSize = 4096;
// How long the receive task may wait to finish a ping that went out in part.
constexpr int64_t kPostLimitMs = 1000;

}  // namespace

struct TcpLink::Socket {
  explicit Socket(base::Clock& c) : clock(c) {}

  // Sends [frame header, message] in one socket write, and the rest of it
  // after a partial write. With `may_skip`, returns false when no byte could
  // go at once. Waiting for room ends at the write deadline or `limit_ms`
  // (0: none) with kErrTimeout.
  bool Send(std::span<const uint8_t> message, bool may_skip, int64_t limit_ms);

  base::Clock& clock;
  asio::io_context io;
  tcp::socket socket{io};
  TcpFramer framer;
  // Held for each whole message so partial sends never interleave.
  std::mutex write_mu;
  std::atomic<bool> shut{false};
  std::atomic<int64_t> write_deadline_ms{0};
};

bool TcpLink::Socket::Send(std::span<const uint8_t> message, bool may_skip, int64_t limit_ms) {
  const auto header = TcpFrameHeader(message.size());
  const size_t total = header.size() + message.size();
  size_t sent = 0;
  while (sent < total) {
    if (shut) throw Error(kErrClosed);
    std::array<asio::const_buffer, 2> rest;
    if (sent < header.size()) {
      rest = {asio::buffer(header.data() + sent, header.size() - sent), asio::buffer(message.data(), message.size())};
    } else {
      rest = {asio::const_buffer(), asio::buffer(message.data() + (sent - header.size()), total - sent)};
    }
    boost::system::error_code ec;
    const size_t n = socket.send(rest, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (may_skip && sent == 0) return false;
      const int64_t now = clock.NowMs();
      const int64_t deadline = write_deadline_ms;
      if ((deadline != 0 && now >= deadline) || (limit_ms != 0 && now >= limit_ms)) throw Error(kErrTimeout);
      WaitReady(socket.native_handle(), true, kWaitSlice);
      continue;
    }
    if (ec) throw Error("cs2: write tcp: " + ec.message());
    sent += n;
  }
  return true;
}

std::unique_ptr<TcpLink> TcpLink::Dial(const std::string& ip, uint16_t port, base::Clock& clock,
                                       std::chrono::milliseconds timeout) {
  auto s = std::make_unique<Socket>(clock);
  boost::system::error_code ec;
  const tcp::endpoint camera(asio::ip::make_address(ip, ec), port);
  const std::string where = "cs2: dial tcp " + (std::ostringstream() << camera).str() + ": ";
  if (ec) throw Error(where + ec.message());
  s->socket.open(camera.protocol(), ec);
  if (!ec) s->socket.non_blocking(true, ec);
  if (ec) throw Error(where + ec.message());
  // A non-blocking connect, watched on the clock so its time-out is
  // testable (Asio's own connect waits for the outcome without a limit).
  const int64_t deadline = clock.NowMs() + timeout.count();
  if (::connect(s->socket.native_handle(), camera.data(), static_cast<socklen_t>(camera.size())) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  while (ec == asio::error::in_progress || ec == asio::error::would_block) {
    if (clock.NowMs() >= deadline) throw Error(where + "i/o timeout");
    if (!WaitReady(s->socket.native_handle(), true, kWaitSlice)) continue;
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    ::getsockopt(s->socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    ec = boost::system::error_code(so_error, boost::system::system_category());
    break;
  }
  if (ec) throw Error(where + ec.message());
  s->socket.set_option(tcp::no_delay(true), ec);
  return std::unique_ptr<TcpLink>(new TcpLink(std::move(s)));
}

TcpLink::TcpLink(std::unique_ptr<Socket> s) : s_(std::move(s)) {}
TcpLink::~TcpLink() = default;

std::optional<std::span<const uint8_t>> TcpLink::Read(std::chrono::milliseconds wait) {
  bool waited = false;
  for (;;) {
    std::span<const uint8_t> message;
    switch (s_->framer.Next(message)) {
      case TcpFramer::Status::kMessage:
        return message;
      case TcpFramer::Status::kTooLong:
        throw Error(kErrFrameTooLong);
      case TcpFramer::Status::kNeedMore:
        break;
    }
    boost::system::error_code ec;
    const auto space = s_->framer.ReadSpace(kReadSize);
    const size_t n = s_->socket.receive(asio::buffer(space.data(), space.size()), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (waited || !WaitReady(s_->socket.native_handle(), false, wait)) return std::nullopt;
      waited = true;
      continue;
    }
    if (ec == asio::error::eof) throw Error("cs2: read tcp: camera closed the connection");
    if (ec) throw Error("cs2: read tcp: " + ec.message());
    s_->framer.Commit(n);
  }
}

void TcpLink::Write(std::span<const uint8_t> message) {
  std::lock_guard lock(s_->write_mu);
  s_->Send(message, false, 0);
}

void TcpLink::Post(std::span<const uint8_t> message) {
  std::unique_lock lock(s_->write_mu, std::try_to_lock);
  // Another writer holds the stream: this ping waits for the next chance.
  if (!lock.owns_lock()) return;
  try {
    // A message begun must be finished or the stream is lost; the receive
    // task waits for that at most this long.
    s_->Send(message, true, s_->clock.NowMs() + kPostLimitMs);
  } catch (const Error&) {
    Shutdown();  // the receive task's next read reports the broken stream
  }
}

void TcpLink::SetWriteDeadline(int64_t unix_ms) { s_->write_deadline_ms = unix_ms; }

void TcpLink::Shutdown() {
  s_->shut = true;
  boost::system::error_code ec;
  s_->socket.shutdown(tcp::socket::shutdown_both, ec);
}

std::string TcpLink::RemoteAddr() const {
  boost::system::error_code ec;
  return (std::ostringstream() << s_->socket.remote_endpoint(ec)).str();
}

std::string TcpLink::LocalAddr() const {
  boost::system::error_code ec;
  return (std::ostringstream() << s_->socket.local_endpoint(ec)).str();
}

}  // namespace tavrel::provider::mihome::miss::cs2
