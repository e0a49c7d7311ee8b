#include "worker/upkeep/sntp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "base/error.h"
#include "base/resolve.h"

namespace tavrel::worker {
namespace {

// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr int64_t kNtpUnixOffsetS = 2'208'988'800;

uint64_t ReadBe64(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

void WriteBe64(std::span<uint8_t> b, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + 7 - i] = static_cast<uint8_t>(v >> (8 * i));
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Closes the socket on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

uint64_t NtpFromUnixNs(int64_t unix_ns) {
  int64_t s = unix_ns / 1'000'000'000 + kNtpUnixOffsetS;
  int64_t ns = unix_ns % 1'000'000'000;
  uint64_t frac = (static_cast<uint64_t>(ns) << 32) / 1'000'000'000;
  return (static_cast<uint64_t>(s) << 32) | frac;
}

int64_t UnixNsFromNtp(uint64_t ntp) {
  int64_t s = static_cast<int64_t>(ntp >> 32) - kNtpUnixOffsetS;
  int64_t ns = static_cast<int64_t>(((ntp & 0xffffffffu) * 1'000'000'000) >> 32);
  return s * 1'000'000'000 + ns;
}

SntpPacket SntpRequest(uint64_t transmit) {
  SntpPacket p{};
  p[0] = 0x23;
  WriteBe64(p, 40, transmit);
  return p;
}

std::optional<std::chrono::nanoseconds> SntpReplyOffset(std::span<const uint8_t> reply, uint64_t sent_transmit,
                                                        int64_t t1_ns, int64_t t4_ns) {
  if (reply.size() != kSntpPacketSize) return std::nullopt;
  if ((reply[0] & 0x07) != 4) return std::nullopt;  // mode: server
  if (reply[1] == 0) return std::nullopt;           // stratum 0: kiss-o'-death
  if (ReadBe64(reply, 24) != sent_transmit) return std::nullopt;  // origin must echo our request
  const uint64_t receive = ReadBe64(reply, 32);
  const uint64_t transmit = ReadBe64(reply, 40);
  if (receive == 0 || transmit == 0) return std::nullopt;
  const int64_t t2 = UnixNsFromNtp(receive);
  const int64_t t3 = UnixNsFromNtp(transmit);
  return std::chrono::nanoseconds(((t2 - t1_ns) + (t3 - t4_ns)) / 2);
}

std::chrono::nanoseconds SntpOffset(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                                    std::stop_token stop) {
  // The look-up shares the exchange's deadline and ends on stop: a silent
  // name server must not hold the worker's shutdown.
  const base::Deadline deadline = base::Deadline::In(timeout, stop);
  std::vector<base::IpAddress> ips;
  try {
    ips = base::Resolve(deadline, host);
  } catch (const std::exception& e) {
    throw Wrap("sntp: resolve " + host, e);
  }
  if (ips.empty()) throw Error("sntp: resolve " + host + ": no address");
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(ips.front().to_string().c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw Error("sntp: resolve " + host + ": " + gai_strerror(rc));
  }
  Fd sock;
  sock.fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int connected = sock.fd < 0 ? -1 : ::connect(sock.fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (connected != 0) throw Error(std::string("sntp: dial: ") + std::strerror(errno));

  // Our transmit time stamp is what the server must echo; its low bits are
  // random so an off-path sender cannot guess it from the clock alone.
  std::random_device rd;
  const int64_t t1 = NowNs();
  const uint64_t transmit = (NtpFromUnixNs(t1) & ~uint64_t{0xffffffff}) | rd();
  const SntpPacket request = SntpRequest(transmit);
  if (::send(sock.fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    throw Error(std::string("sntp: send: ") + std::strerror(errno));
  }

  while (!deadline.Passed()) {
    // Short polls so a stop request ends the wait soon.
    pollfd p{sock.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(deadline.Left(std::chrono::milliseconds(100)).count()));
    if (ready <= 0) continue;
    uint8_t buf[kSntpPacketSize + 1];
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    const int64_t t4 = NowNs();
    if (n < 0) throw Error(std::string("sntp: receive: ") + std::strerror(errno));
    if (auto offset = SntpReplyOffset(std::span(buf, static_cast<size_t>(n)), transmit, t1, t4)) return *offset;
  }
  throw Error("sntp: no valid reply");
}

}  // namespace tavrel::worker
