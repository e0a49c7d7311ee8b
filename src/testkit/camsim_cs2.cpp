#include "testkit/camsim_cs2.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "testkit/sim_socket.h"

namespace tavrel::testkit {
namespace {

// Message types of the wire tables.
constexpr uint8_t kMagic = 0xF1;
constexpr uint8_t kTypeHello = 0x30;
constexpr uint8_t kTypeHelloAnswer = 0x41;
constexpr uint8_t kTypeReadyUdp = 0x42;
constexpr uint8_t kTypeReadyTcp = 0x43;
constexpr uint8_t kTypeData = 0xD0;
constexpr uint8_t kTypeAck = 0xD1;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(Be16(p)) << 16 | Be16(p + 2); }
void AppendBe16(CamSimCs2::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;  // the hub went away; tests see it on their side
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

CamSimCs2::CamSimCs2(Options options) : options_(std::move(options)) {
  for (auto& v : acks_) v.assign(65536, 0);
  for (auto& v : data_arrivals_) v.assign(65536, 0);
  udp_fd_ = SimBoundSocket(SOCK_DGRAM, options_.ip, options_.port);
  port_ = SimPortOf(udp_fd_);
  active_port_ = port_;
  if (options_.answer_from_other_port) {
    other_fd_ = SimBoundSocket(SOCK_DGRAM, options_.ip, 0);
    active_port_ = SimPortOf(other_fd_);
  }
  if (!options_.spoof_ip.empty()) spoof_fd_ = SimBoundSocket(SOCK_DGRAM, options_.spoof_ip, active_port_);
  if (options_.ready == Ready::kTcp) {
    listen_fd_ = SimBoundSocket(SOCK_STREAM, options_.ip, active_port_);
    listen(listen_fd_, 4);
  }
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("camsim: pipe");
  thread_ = std::thread([this] { Serve(); });
}

CamSimCs2::~CamSimCs2() {
  const uint8_t b = 1;
  (void)!write(stop_pipe_[1], &b, 1);
  thread_.join();
  for (int fd : {udp_fd_, other_fd_, spoof_fd_, listen_fd_, tcp_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

CamSimCs2::Bytes CamSimCs2::Message(uint8_t type, std::span<const uint8_t> body) {
  Bytes m{kMagic, type};
  AppendBe16(m, static_cast<uint16_t>(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

CamSimCs2::Bytes CamSimCs2::Data(uint8_t channel, uint16_t seq, std::span<const uint8_t> piece) {
  Bytes body{0xD1, channel};
  AppendBe16(body, seq);
  body.insert(body.end(), piece.begin(), piece.end());
  return Message(kTypeData, body);
}

CamSimCs2::Bytes CamSimCs2::Ack(uint8_t channel, const std::vector<uint16_t>& seqs, uint16_t count) {
  Bytes body{0xD1, channel};
  AppendBe16(body, count);
  for (uint16_t s : seqs) AppendBe16(body, s);
  return Message(kTypeAck, body);
}

CamSimCs2::Bytes CamSimCs2::Record(std::span<const uint8_t> body) {
  const auto n = static_cast<uint32_t>(body.size());
  Bytes r{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

std::array<uint8_t, 8> CamSimCs2::FrameHeader(size_t size) {
  return {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x68, 0, 0, 0, 0, 0};
}

void CamSimCs2::SendDatagram(int fd, const Bytes& m) {
  sockaddr_storage to;
  {
    std::lock_guard lock(mu_);
    if (!have_hub_) throw std::runtime_error("camsim: no hub to send to yet");
    to = hub_;
  }
  sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
}

void CamSimCs2::Send(const Bytes& message) {
  if (options_.ready == Ready::kTcp) {
    Bytes framed(8);
    const auto h = FrameHeader(message.size());
    std::copy(h.begin(), h.end(), framed.begin());
    framed.insert(framed.end(), message.begin(), message.end());
    SendTcpRaw(framed);
    return;
  }
  SendDatagram(other_fd_ >= 0 ? other_fd_ : udp_fd_, message);
}

void CamSimCs2::SendSpoofed(const Bytes& message) { SendDatagram(spoof_fd_, message); }

void CamSimCs2::SendTcpRaw(const Bytes& bytes) {
  std::lock_guard lock(tcp_write_mu_);
  int fd;
  {
    // The hub's connect can complete before this thread accepted it; a
    // connection the hub closed is not waited for.
    std::unique_lock state(mu_);
    cv_.wait_for(state, std::chrono::seconds(10), [&] { return tcp_fd_ >= 0 || tcp_closed_; });
    fd = tcp_fd_;
    if (fd < 0 && tcp_closed_) throw std::runtime_error("camsim: the hub closed the TCP connection");
  }
  if (fd < 0) throw std::runtime_error("camsim: no TCP connection");
  WriteAll(fd, bytes.data(), bytes.size());
}

bool CamSimCs2::SendWindowed(uint8_t channel, uint16_t first_seq, const std::vector<Bytes>& pieces, size_t window,
                             std::chrono::milliseconds limit) {
  if (channel != 0 && channel != 3) throw std::runtime_error("camsim: the hub acknowledges channels 0 and 3 only");
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i >= window) {
      const auto waited = static_cast<uint16_t>(first_seq + i - window);
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return acks_[channel][waited] > 0; })) return false;
    }
    Send(Data(channel, static_cast<uint16_t>(first_seq + i), pieces[i]));
  }
  const auto last = static_cast<uint16_t>(first_seq + pieces.size() - 1);
  std::unique_lock lock(mu_);
  return pieces.empty() || cv_.wait_for(lock, limit, [&] { return acks_[channel][last] > 0; });
}

void CamSimCs2::Serve() {
  std::array<uint8_t, 2048> buf;
  for (;;) {
    std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}};
    for (int fd : {udp_fd_, other_fd_, listen_fd_}) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    int tcp;
    {
      std::lock_guard lock(mu_);
      tcp = tcp_fd_;
    }
    if (tcp >= 0) fds.push_back({tcp, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      if (fd == listen_fd_) {
        const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          const int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          std::lock_guard lock(mu_);
          if (tcp_fd_ >= 0) close(tcp_fd_);
          tcp_fd_ = c;
          tcp_closed_ = false;
          cv_.notify_all();
        }
      } else if (fd == tcp) {
        ReadTcp();
      } else {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) OnDatagram(fd, SimPortOf(fd), buf.data(), static_cast<size_t>(n), from);
      }
    }
  }
}

void CamSimCs2::ReadTcp() {
  std::array<uint8_t, 4096> buf;
  const ssize_t n = recv(tcp_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      std::lock_guard lock(mu_);
      close(tcp_fd_);
      tcp_fd_ = -1;
      tcp_closed_ = true;
      cv_.notify_all();
    }
    return;
  }
  tcp_in_.insert(tcp_in_.end(), buf.begin(), buf.begin() + n);
  while (tcp_in_.size() >= 8) {
    const size_t size = Be16(tcp_in_.data());
    if (tcp_in_.size() < 8 + size) break;
    Bytes header(tcp_in_.begin(), tcp_in_.begin() + 8);
    Bytes message(tcp_in_.begin() + 8, tcp_in_.begin() + 8 + static_cast<std::ptrdiff_t>(size));
    tcp_in_.erase(tcp_in_.begin(), tcp_in_.begin() + 8 + static_cast<std::ptrdiff_t>(size));
    {
      std::lock_guard lock(mu_);
      const auto want = FrameHeader(size);
      if (!std::equal(want.begin(), want.end(), header.begin())) problems_ += "bad TCP frame header; ";
      frame_headers_.push_back(header);
    }
    OnHubMessage(message, active_port_, true);
  }
}

void CamSimCs2::OnDatagram(int fd, uint16_t at_port, const uint8_t* p, size_t n, const sockaddr_storage& from) {
  Bytes m(p, p + n);
  const bool hello = n == 4 && m[0] == kMagic && m[1] == kTypeHello && m[2] == 0 && m[3] == 0;
  if (hello && fd == udp_fd_) {
    std::lock_guard lock(mu_);
    hub_ = from;
    have_hub_ = true;
    if (options_.ready == Ready::kSilent) {
      log_.push_back({m, at_port, false});
      cv_.notify_all();
      return;
    }
    // 24 bytes whose content the hub must not interpret, only echo.
    if (hello_answer_.empty()) {
      const Bytes body{'c', 'a', 'm', 's', 'i', 'm', '-', 'c', 's', '2', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
      hello_answer_ = Message(kTypeHelloAnswer, body);
    }
  }
  OnHubMessage(m, at_port, false);
}

void CamSimCs2::OnHubMessage(const Bytes& m, uint16_t at_port, bool tcp) {
  Bytes reply;
  {
    std::lock_guard lock(mu_);
    log_.push_back({m, at_port, tcp});
    cv_.notify_all();
    if (m.size() < 4 || m[0] != kMagic) {
      problems_ += "message without magic; ";
      return;
    }
    if (Be16(&m[2]) != m.size() - 4) problems_ += "length field off; ";
    if (m[1] == kTypeHello && !tcp) {
      reply = hello_answer_;
    } else if (!tcp && m == hello_answer_) {
      const Bytes body(12, 0x5A);
      reply = Message(options_.ready == Ready::kTcp ? kTypeReadyTcp : kTypeReadyUdp, body);
    } else if (m[1] == kTypeHelloAnswer) {
      problems_ += "echo differs from the hello answer; ";
    } else if ((m[1] == kTypeAck || m[1] == kTypeData) && m.size() >= 8 && m[5] != 0 && m[5] != 3) {
      // Only channels 0 (commands) and 3 (media) exist.
      problems_ += "message on channel " + std::to_string(m[5]) + "; ";
    } else if (m[1] == kTypeAck && m.size() >= 10) {
      for (size_t i = 0; i < Be16(&m[6]) && 8 + 2 * i + 2 <= m.size(); ++i) ++acks_[m[5]][Be16(&m[8 + 2 * i])];
    } else if (m[1] == kTypeData && m.size() >= 12) {
      const uint8_t channel = m[5];
      const uint16_t seq = Be16(&m[6]);
      if (m[4] != 0xD1) problems_ += "data message without D1; ";
      if (Be32(&m[8]) != m.size() - 12) problems_ += "record length off; ";
      const int arrivals = ++data_arrivals_[channel][seq];
      const Bytes record(m.begin() + 12, m.end());
      if (arrivals == 1 && channel == 0 && record.size() >= 4) {
        commands_.emplace_back(Be32(record.data()), Bytes(record.begin() + 4, record.end()));
      } else if (arrivals == 1 && channel == 3) {
        media_.push_back(record);
      }
      const bool ack = !tcp && ((channel == 0 && options_.ack_commands_at > 0 && arrivals >= options_.ack_commands_at) ||
                                (channel == 3 && options_.ack_media));
      if (ack) reply = Ack(channel, seq);
    }
  }
  if (!reply.empty()) SendDatagram(other_fd_ >= 0 ? other_fd_ : udp_fd_, reply);
}

std::vector<CamSimCs2::Received> CamSimCs2::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t CamSimCs2::Count(uint8_t type) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : log_) n += r.bytes.size() >= 2 && r.bytes[1] == type;
  return n;
}

int CamSimCs2::AckCount(uint8_t channel, uint16_t seq) const {
  std::lock_guard lock(mu_);
  return channel < acks_.size() ? acks_[channel][seq] : 0;
}

std::vector<std::pair<uint32_t, CamSimCs2::Bytes>> CamSimCs2::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<CamSimCs2::Bytes> CamSimCs2::MediaRecords() const {
  std::lock_guard lock(mu_);
  return media_;
}

std::vector<CamSimCs2::Bytes> CamSimCs2::TcpFrameHeaders() const {
  std::lock_guard lock(mu_);
  return frame_headers_;
}

std::string CamSimCs2::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

}  // namespace tavrel::testkit
