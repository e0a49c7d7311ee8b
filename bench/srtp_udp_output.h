// Benchmark helpers: the per-packet work of the transport's send path,
// SRTP protection with a viewer's own keys (our own transform, or libsrtp2
// as Debian builds it, for the figure before) and a send on a UDP socket
// to a loopback sink nobody reads (the kernel drops what does not fit).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "webrtc/media_port.h"
#include "webrtc/rtp_output.h"
#include "webrtc/rtp_stream_sender.h"
#include "webrtc/srtp_session.h"

namespace tavrel::bench {

// The shared socket of the media port and its sink.
struct Socket {
  Socket() {
    sockaddr_in sink{};
    sink.sin_family = AF_INET;
    sink.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sink_fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The sink takes GSO runs whole: on loopback the receiver's work per
    // datagram runs inside the sender's system call and would be counted
    // as the hub's, where a real viewer sits on another machine.
    int one = 1;
    setsockopt(sink_fd, IPPROTO_UDP, UDP_GRO, &one, sizeof(one));
    bind(sink_fd, reinterpret_cast<sockaddr*>(&sink), sizeof(sink));
    socklen_t len = sizeof(sink);
    getsockname(sink_fd, reinterpret_cast<sockaddr*>(&sink), &len);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&sink), sizeof(sink));
  }
  ~Socket() {
    close(fd);
    close(sink_fd);
  }
  int fd = -1, sink_fd = -1;
};

// The media port's UDP socket and a path from it to a sink nobody reads.
struct PortPath {
  webrtc::MediaPort& port;
  webrtc::IceTuple tuple;
};
inline PortPath PathToSink(webrtc::MediaPort& port, const Socket& sink) {
  sockaddr_in to{};
  socklen_t len = sizeof(to);
  getsockname(sink.sink_fd, reinterpret_cast<sockaddr*>(&to), &len);
  return {port, {*port.UdpLocal(port.Addrs().at(0)), *webrtc::TransportAddress::Parse("127.0.0.1", ntohs(to.sin_port))}};
}

enum class Srtp { kLibsrtp2, kOwn };

// One viewer's transport: its own SRTP context (the suite the viewer
// agreed) on a shared socket, or on the media port when given a path; a
// stalled one refuses every packet. Counts what it sent and when.
class SrtpUdpOutput : public webrtc::RtpOutput {
 public:
  explicit SrtpUdpOutput(int fd, bool stalled = false, bool gcm = false, std::optional<PortPath> path = {},
                         Srtp srtp = Srtp::kOwn)
      : fd_(fd), stalled_(stalled), path_(std::move(path)) {
    static unsigned char key[30] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
    auto profile = gcm ? webrtc::SrtpProfile::kAeadAes128Gcm : webrtc::SrtpProfile::kAes128CmSha1_80;
    if (srtp == Srtp::kOwn) {
      own_ = std::make_unique<webrtc::SrtpSession>(
          profile, std::span<const uint8_t>(key, webrtc::SrtpKeyLength(profile) + webrtc::SrtpSaltLength(profile)),
          webrtc::SrtpSession::Direction::kOutbound);
      return;
    }
    srtp_policy_t policy{};
    if (gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_rtp_default(&policy.rtp);
      srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    }
    policy.ssrc.type = ssrc_any_outbound;
    policy.key = key;
    policy.allow_repeat_tx = 1;
    srtp_init();
    srtp_create(&srtp_, &policy);
  }
  ~SrtpUdpOutput() override {
    if (srtp_) srtp_dealloc(srtp_);
  }
  bool SendRtp(std::span<const uint8_t> p) override {
    if (stalled_) return false;
    uint8_t buf[webrtc::kMaxRtpPacket + SRTP_MAX_TRAILER_LEN];
    std::copy(p.begin(), p.end(), buf);
    size_t size = p.size();
    if (own_) {
      size = own_->ProtectRtp(buf, size);
      if (size == 0) return false;
    } else {
      int len = static_cast<int>(size);
      if (srtp_protect(srtp_, buf, &len) != srtp_err_status_ok) return false;
      size = static_cast<size_t>(len);
    }
    return Emit(std::span<const uint8_t>(buf, size));
  }
  // Our own SRTP seals a run under one lock, as the transport does: into
  // room the port's batch lends, else on the stack.
  size_t SendRtpRun(std::span<const webrtc::RtpParts> run) override {
    if (!own_ || stalled_ || run.size() > kRun) return RtpOutput::SendRtpRun(run);
    std::array<std::array<uint8_t, webrtc::kMaxRtpPacket + webrtc::kMaxSrtpOverhead>, kRun> bufs;
    std::array<std::span<uint8_t>, kRun> stack_room;
    std::array<size_t, kRun> sizes;
    auto room = path_ ? path_->port.Reserve(path_->tuple, run.size()) : std::span<const std::span<uint8_t>>();
    const bool lent = !room.empty();
    if (!lent) {
      for (size_t i = 0; i < run.size(); ++i) stack_room[i] = bufs[i];
      room = std::span(stack_room.data(), run.size());
    }
    own_->ProtectRtp(run, room, std::span(sizes.data(), run.size()));
    if (lent) path_->port.Commit(std::span(sizes.data(), run.size()));
    size_t sent = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      if (sizes[i] == 0) continue;
      if (lent) {
        Count();
        ++sent;
      } else if (Emit(room[i].first(sizes[i]))) {
        ++sent;
      }
    }
    return sent;
  }
  bool SendRtcp(std::span<const uint8_t>) override { return true; }

  std::atomic<uint64_t> packets{0};
  std::atomic<int64_t> last_ns{0};

 private:
  static constexpr size_t kRun = webrtc::RtpStreamSender::kRun;
  bool Emit(std::span<const uint8_t> sealed) {
    bool ok = true;
    if (path_) {
      path_->port.Send(path_->tuple, sealed);
    } else {
      ok = send(fd_, sealed.data(), sealed.size(), MSG_DONTWAIT) >= 0 || errno == EAGAIN;
    }
    Count();
    return ok;
  }
  void Count() {
    last_ns.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    packets.fetch_add(1, std::memory_order_release);
  }

  int fd_;
  bool stalled_;
  std::optional<PortPath> path_;
  std::unique_ptr<webrtc::SrtpSession> own_;
  srtp_t srtp_ = nullptr;
};

// The SRTP suite's name, for benchmark labels.
inline std::string SuiteLabel(bool gcm, Srtp srtp = Srtp::kOwn) {
  return std::string(gcm ? "AEAD_AES_128_GCM" : "AES_CM_128_HMAC_SHA1_80") +
         (srtp == Srtp::kOwn ? " own" : " libsrtp2");
}

}  // namespace tavrel::bench
