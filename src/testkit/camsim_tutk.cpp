#include "testkit/camsim_tutk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "testkit/sim_socket.h"

namespace tavrel::testkit {
namespace {

using Bytes = CamSimTutk::Bytes;

// The scramble key: the first 16 characters of the protocol's key text.
constexpr uint8_t kScrambleKey[16] = {'M', 'o', 'r', 'd', 'a', 'n', 't', ' ', 'q', 'u', 'i', 'n', 'c', 'e', 's', ' '};
constexpr uint8_t kSwap16[16] = {11, 9, 8, 15, 13, 10, 12, 14, 2, 1, 5, 0, 6, 4, 7, 3};
constexpr uint8_t kSwap8[8] = {7, 4, 3, 2, 1, 6, 5, 0};
constexpr uint8_t kSwap4[4] = {2, 3, 0, 1};
constexpr uint8_t kSwap2[2] = {1, 0};

uint32_t WordAt(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void SetWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t RotR(uint32_t v, unsigned s) { return (v >> s) | (v << (32 - s)); }
uint32_t RotL(uint32_t v, unsigned s) { return (v << s) | (v >> (32 - s)); }
void Le16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Le32(Bytes& b, size_t at, uint32_t v) { SetWord(b.data() + at, v); }
uint16_t Rd16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

void Swap(uint8_t* p, size_t n) {
  const uint8_t* table = n == 16 ? kSwap16 : n == 8 ? kSwap8 : n == 4 ? kSwap4 : n == 2 ? kSwap2 : nullptr;
  if (table == nullptr) return;
  uint8_t copy[16];
  std::copy(p, p + n, copy);
  for (size_t j = 0; j < n; ++j) p[j] = copy[table[j]];
}

Bytes Coded(std::span<const uint8_t> in, bool forward) {
  Bytes out(in.begin(), in.end());
  const size_t whole = out.size() / 16 * 16;
  for (size_t at = 0; at < whole; at += 16) {
    uint8_t* b = out.data() + at;
    if (forward) {
      for (unsigned i = 0; i < 4; ++i) SetWord(b + 4 * i, RotR(WordAt(b + 4 * i), 1 + 4 * i));
      for (int k = 0; k < 16; ++k) b[k] ^= kScrambleKey[k];
      Swap(b, 16);
      for (unsigned i = 0; i < 4; ++i) SetWord(b + 4 * i, RotR(WordAt(b + 4 * i), 3 + 4 * i));
    } else {
      for (unsigned i = 0; i < 4; ++i) SetWord(b + 4 * i, RotL(WordAt(b + 4 * i), 3 + 4 * i));
      Swap(b, 16);
      for (int k = 0; k < 16; ++k) b[k] ^= kScrambleKey[k];
      for (unsigned i = 0; i < 4; ++i) SetWord(b + 4 * i, RotL(WordAt(b + 4 * i), 1 + 4 * i));
    }
  }
  const size_t rest = out.size() - whole;
  uint8_t* t = out.data() + whole;
  if (forward) {
    for (size_t k = 0; k < rest; ++k) t[k] ^= kScrambleKey[k];
    Swap(t, rest);
  } else {
    Swap(t, rest);
    for (size_t k = 0; k < rest; ++k) t[k] ^= kScrambleKey[k];
  }
  return out;
}

}  // namespace

CamSimTutk::CamSimTutk(Options options) : options_(std::move(options)) {
  udp_fd_ = SimBoundSocket(SOCK_DGRAM, options_.ip, options_.port);
  active_fd_ = udp_fd_;
  other_fd_ = SimBoundSocket(SOCK_DGRAM, options_.ip, 0);
  if (options_.lookup_port != 0) lookup_fd_ = SimBoundSocket(SOCK_DGRAM, options_.ip, options_.lookup_port);
  if (!options_.spoof_ip.empty()) spoof_fd_ = SimBoundSocket(SOCK_DGRAM, options_.spoof_ip, options_.port);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("camsim: pipe");
  thread_ = std::thread([this] { Serve(); });
}

CamSimTutk::~CamSimTutk() {
  const uint8_t b = 1;
  (void)!write(stop_pipe_[1], &b, 1);
  thread_.join();
  for (int fd : {udp_fd_, lookup_fd_, other_fd_, spoof_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

Bytes CamSimTutk::Scramble(std::span<const uint8_t> plain) { return Coded(plain, true); }
Bytes CamSimTutk::Unscramble(std::span<const uint8_t> wire) { return Coded(wire, false); }

std::array<uint8_t, 16> CamSimTutk::XxteaEncrypt(std::span<const uint8_t> block, std::span<const uint8_t> key) {
  uint32_t v[4];
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = WordAt(block.data() + 4 * i);
    k[i] = WordAt(key.data() + 4 * i);
  }
  const uint32_t delta = 0x9E3779B9;
  uint32_t sum = 0;
  uint32_t z = v[3];
  for (int rounds = 6 + 52 / 4; rounds > 0; --rounds) {
    sum += delta;
    const uint32_t e = (sum >> 2) & 3;
    for (unsigned p = 0; p < 4; ++p) {
      const uint32_t y = v[(p + 1) % 4];
      v[p] += (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
      z = v[p];
    }
  }
  std::array<uint8_t, 16> out;
  for (int i = 0; i < 4; ++i) SetWord(out.data() + 4 * i, v[i]);
  return out;
}

Bytes CamSimTutk::SessionData(uint8_t channel, std::span<const uint8_t> data) const {
  Bytes m(28 + data.size(), 0);
  m[0] = 0x04;
  m[1] = 0x02;
  m[2] = options_.version;
  m[3] = 0x0A;
  Le16(m, 4, uint16_t(m.size() - 16));
  m[8] = 0x08;
  m[9] = 0x04;
  m[10] = 0x21;
  {
    std::lock_guard lock(mu_);
    std::copy(sid_.begin(), sid_.end(), m.begin() + 12);
  }
  m[14] = channel;
  std::copy(data.begin(), data.end(), m.begin() + 28);
  return m;
}

Bytes CamSimTutk::WholeFrame16(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  Bytes d(24, 0);
  d[0] = 1;
  d[1] = 4;
  Le16(d, 14, uint16_t(header.size()));
  d.insert(d.end(), header.begin(), header.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

std::vector<Bytes> CamSimTutk::Parts16(uint16_t frame, std::span<const uint8_t> header,
                                       std::span<const uint8_t> payload, size_t piece) {
  Bytes all(payload.begin(), payload.end());
  all.insert(all.end(), header.begin(), header.end());
  std::vector<Bytes> parts;
  for (size_t at = 0; at < all.size() || parts.empty(); at += piece) {
    Bytes d(24, 0);
    d[0] = 1;
    d[1] = 3;
    Le16(d, 4, frame);
    Le32(d, 8, uint32_t(payload.size()));
    Le16(d, 12, uint16_t(parts.size()));
    Le16(d, 14, uint16_t(header.size()));
    const size_t end = std::min(all.size(), at + piece);
    d.insert(d.end(), all.begin() + at, all.begin() + end);
    parts.push_back(std::move(d));
  }
  return parts;
}

std::vector<Bytes> CamSimTutk::Chunks25(uint16_t first, std::span<const uint8_t> header,
                                        std::span<const uint8_t> payload, size_t piece, bool long_header) {
  Bytes all(payload.begin(), payload.end());
  Bytes head(32, 0);
  std::copy_n(header.begin(), std::min<size_t>(32, header.size()), head.begin());
  all.insert(all.end(), head.begin(), head.end());
  const size_t count = (all.size() + piece - 1) / piece;
  const size_t hs = long_header ? 16 : 8;
  std::vector<Bytes> chunks;
  for (size_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    Bytes d(hs + 20, 0);
    d[0] = last ? 7 : 3;
    d[1] = uint8_t((long_header ? 0x08 : 0) | (last ? 0x01 : 0));
    Le16(d, hs + 2, uint16_t(first + i));
    Le16(d, hs + 4, uint16_t(count));
    Le16(d, hs + 6, uint16_t(i));
    const size_t at = i * piece;
    d.insert(d.end(), all.begin() + at, all.begin() + std::min(all.size(), at + piece));
    chunks.push_back(std::move(d));
  }
  return chunks;
}

Bytes CamSimTutk::CommandData(uint32_t id, std::span<const uint8_t> body) const {
  const size_t id_at = options_.version < 25 ? 24 : 28;
  Bytes d(id_at + 4, 0);
  d[1] = 0x70;
  Le16(d, 2, 7);
  Le16(d, 4, 9);
  Le32(d, 20, 0xA1B2C3D4);
  Le32(d, id_at, id);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

void CamSimTutk::SendWire(int fd, const Bytes& wire) {
  sockaddr_in to;
  {
    std::lock_guard lock(mu_);
    if (!have_hub_) return;
    to = hub_;
  }
  sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int CamSimTutk::active_fd() const {
  std::lock_guard lock(mu_);
  return active_fd_;
}

void CamSimTutk::Send(const Bytes& plain) { SendWire(active_fd(), Scramble(plain)); }
void CamSimTutk::SendRaw(const Bytes& wire) { SendWire(active_fd(), wire); }
void CamSimTutk::SendSpoofed(const Bytes& plain) { SendWire(spoof_fd_, Scramble(plain)); }

void CamSimTutk::MoveToOtherPort() {
  std::lock_guard lock(mu_);
  active_fd_ = other_fd_;
}

uint16_t CamSimTutk::active_port() const { return SimPortOf(active_fd()); }

std::vector<CamSimTutk::Received> CamSimTutk::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<Bytes> CamSimTutk::SessionMessages(uint8_t k0, uint8_t k1) const {
  std::lock_guard lock(mu_);
  std::vector<Bytes> out;
  for (const auto& r : log_) {
    const Bytes& m = r.bytes;
    if (m.size() >= 32 && m[3] == 0x0A && m[28] == k0 && m[29] == k1) out.push_back(m);
  }
  return out;
}

std::vector<CamSimTutk::HubCommand> CamSimTutk::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::pair<Bytes, Bytes>> CamSimTutk::HubFrames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

bool CamSimTutk::logged_in() const {
  std::lock_guard lock(mu_);
  return logged_in_;
}

void CamSimTutk::Serve() {
  uint8_t buf[2048];
  for (;;) {
    std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}};
    for (int fd : {udp_fd_, other_fd_, lookup_fd_}) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) OnDatagram(fds[i].fd, buf, size_t(n), from);
    }
  }
}

Bytes CamSimTutk::ConnectReply(size_t size, std::array<uint8_t, 3> kind) const {
  Bytes m(size, 0);
  m[0] = 0x04;
  m[1] = 0x02;
  m[2] = options_.version;
  m[3] = 0x02;
  Le16(m, 4, uint16_t(size - 16));
  std::copy(kind.begin(), kind.end(), m.begin() + 8);
  return m;
}

void CamSimTutk::OnDatagram(int fd, const uint8_t* p, size_t n, const sockaddr_in& from) {
  const Bytes m = Unscramble(std::span<const uint8_t>(p, n));
  {
    std::lock_guard lock(mu_);
    log_.push_back({m, SimPortOf(fd)});
    hub_ = from;
    have_hub_ = true;
  }
  if (m.size() < 16) return;
  const std::array<uint8_t, 3> kind{m[8], m[9], m[10]};
  if (fd == lookup_fd_) {
    if (kind != std::array<uint8_t, 3>{0x03, 0x02, 0x34} || !options_.answer_connect) return;
    Bytes r = ConnectReply(options_.lookup_reply_size, {0x01, 0x03, 0x43});
    if (r.size() >= 44) {
      const std::string ip = options_.lookup_names_ip.empty() ? options_.ip : options_.lookup_names_ip;
      const uint16_t port = options_.lookup_names_port ? options_.lookup_names_port : options_.port;
      const sockaddr_in a = SimAddress(ip, port);
      std::copy_n(reinterpret_cast<const uint8_t*>(&a.sin_addr), 4, r.begin() + 40);
      std::copy_n(reinterpret_cast<const uint8_t*>(&a.sin_port), 2, r.begin() + 38);
    }
    SendWire(lookup_fd_, Scramble(r));
    return;
  }
  if (kind == std::array<uint8_t, 3>{0x01, 0x06, 0x21} && m.size() > 64 && m[64] == 1) {
    if (!options_.answer_connect) return;
    Bytes r = ConnectReply(options_.direct_reply_size, {0x02, 0x06, 0x12});
    const size_t s = r.size();
    for (int i = 0; i < 4; ++i) r[s - 13 - i] = options_.sdk[i];
    Send(r);
  } else if (kind == std::array<uint8_t, 3>{0x02, 0x04, 0x33}) {
    if (!options_.answer_connect) return;
    Bytes r = ConnectReply(options_.remote_reply_size, {0x04, 0x04, 0x33});
    if (r.size() == 52) {
      for (int i = 0; i < 4; ++i) r[51 - i] = options_.sdk[i];
    }
    Send(r);
  } else if (m[3] == 0x0A && m.size() >= 32) {
    OnSession(m);
  }
}

void CamSimTutk::OnSession(const Bytes& m) {
  const bool v25 = options_.version >= 25;
  const uint8_t k0 = m[28], k1 = m[29];
  if (k0 == 0 && (k1 == 0x00 || k1 == 0x20) && m[30] == 0x0B) {
    {
      std::lock_guard lock(mu_);
      std::copy(m.begin() + 12, m.begin() + 28, sid_.begin());
      sid_[2] = 0;
    }
    if (!options_.answer_login || k1 != 0x00) return;
    Bytes d(v25 ? 64 : 56, 0);
    d[1] = v25 ? 0x21 : 0x14;
    Send(SessionData(0, d));
    std::lock_guard lock(mu_);
    logged_in_ = true;
    return;
  }
  if (k0 == 0 && k1 == 0x70) {
    const uint16_t number = Rd16(m, 32);
    const size_t id_at = v25 ? 56 : 52;
    const size_t extra = v25 ? 8 : 4;
    const size_t n = Rd16(m, 44) - extra;
    if (m.size() < id_at + 4 + n) return;
    int arrivals;
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = command_index_.try_emplace(number, commands_.size());
      if (fresh) {
        commands_.push_back({WordAt(m.data() + id_at), Bytes(m.begin() + id_at + 4, m.begin() + id_at + 4 + n), 0});
      }
      arrivals = ++commands_[it->second].arrivals;
    }
    if (options_.ack_commands_at != 0 && arrivals == options_.ack_commands_at) {
      Bytes d(24, 0);
      d[1] = 0x71;
      Send(SessionData(0, d));
    }
    return;
  }
  if (k0 == 0x01 && k1 == 0x03 && m.size() >= 92) {
    const size_t n = Rd16(m, 36);
    if (m.size() < 92 + n) return;
    std::lock_guard lock(mu_);
    frames_.push_back({Bytes(m.begin() + 60 + n, m.begin() + 92 + n), Bytes(m.begin() + 52, m.begin() + 52 + n)});
  }
}

}  // namespace tavrel::testkit
