// The SNTP exchange of the clock check (RFC 4330): one 48-byte client
// request, one reply, the offset of the server's clock against ours.
//
// A reply counts only when it is exactly 48 bytes, in mode 4 (server), with
// a non-zero stratum (stratum 0 is a kiss-o'-death) and our request's
// transmit time as its origin time (so a spoofed or stale datagram is
// refused); anything else gives no offset.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace tavrel::worker {

inline constexpr size_t kSntpPacketSize = 48;
using SntpPacket = std::array<uint8_t, kSntpPacketSize>;

// An NTP time stamp: seconds since 1900 in the high 32 bits, a binary
// fraction in the low 32.
uint64_t NtpFromUnixNs(int64_t unix_ns);
int64_t UnixNsFromNtp(uint64_t ntp);

// The client request: first byte 0x23 (leap 0, version 4, mode 3), our
// transmit time stamp in bytes 40..47 (the server echoes it as origin).
SntpPacket SntpRequest(uint64_t transmit);

// ((t2 - t1) + (t3 - t4)) / 2 from a reply received at t4 to the request
// sent at t1 (both Unix ns); nothing when the reply does not count.
std::optional<std::chrono::nanoseconds> SntpReplyOffset(std::span<const uint8_t> reply, uint64_t sent_transmit,
                                                        int64_t t1_ns, int64_t t4_ns);

// Asks host:port (an IPv6 literal without brackets is allowed) over UDP,
// waiting at most timeout or until stop. Throws tavrel::Error when nothing
// that counts came back ("sntp: no valid reply").
std::chrono::nanoseconds SntpOffset(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                                    std::stop_token stop);

}  // namespace tavrel::worker
