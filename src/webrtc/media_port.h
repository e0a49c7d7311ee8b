// The media port: every WebRTC transport of the hub sends and receives on
// one port number, over one UDP socket per served local address and one
// TCP listener (ICE-TCP passive, RFC 6544, framed per RFC 4571). Packets
// are routed to a transport by remote path once it is known, and before
// that by the local ufrag in the USERNAME of the peer's first check.
//
// The port owns one network thread that runs every socket and calls the
// transports' OnPacket and OnTick. Send may be called from any thread.
// The port must outlive every transport registered with it; its destructor
// stops the network thread and closes every socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "webrtc/dtls_certificate.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_candidate.h"
#include "webrtc/srtp_crypto.h"
#include "webrtc/stun_message.h"
#include "webrtc/transport_address.h"

namespace boost::asio {
class io_context;
}

namespace tavrel::webrtc {

// What the port needs of a transport. Called on the network thread.
class MediaPortClient {
 public:
  virtual ~MediaPortClient() = default;
  // A Binding request naming this client's ufrag on a path not yet routed:
  // true when its integrity holds, so the path may be routed here.
  virtual bool Authenticates(const StunMessage& request) = 0;
  virtual void OnPacket(const IceTuple& tuple, std::span<const uint8_t> packet) = 0;
  // About every 20 ms with the port clock's time.
  virtual void OnTick(int64_t now_ms) = 0;
};

struct MediaPortOptions {
  // The media port; 0 picks one free port at start (tests).
  uint16_t port = 8555;
  // The local addresses that get a UDP socket (ports ignored). Empty
  // function: the machine's interfaces as media_port_addrs.h chooses them.
  std::function<std::vector<TransportAddress>()> addresses;
  bool tcp = true;
  base::Clock* clock = nullptr;  // the system clock when null
  // The DTLS identity of every transport; generated when null.
  std::shared_ptr<const DtlsCertificate> certificate;
  // The SRTP suites every transport offers in DTLS, preferred first;
  // empty: AEAD_AES_128_GCM, then AES_CM_128_HMAC_SHA1_80.
  std::vector<SrtpProfile> srtp_profiles;
};

class MediaPort {
 public:
  // Opens the sockets and starts the network thread. A socket that cannot
  // be opened is skipped (and retried at the next scan), never an error.
  explicit MediaPort(MediaPortOptions options);
  ~MediaPort();
  MediaPort(const MediaPort&) = delete;
  MediaPort& operator=(const MediaPort&) = delete;

  uint16_t port() const;
  // Addresses that have a UDP socket now, IPv4 first, then by bytes.
  std::vector<TransportAddress> Addrs() const;
  // Host candidates: one UDP candidate per socket and, when TCP listens,
  // one passive TCP candidate per address. Rescans the addresses when the
  // last scan is 5 s old.
  std::vector<IceCandidate> HostCandidates();
  // The endpoint of the UDP socket bound to that address, for sending to a
  // STUN server from the media port.
  std::optional<IceLocal> UdpLocal(const TransportAddress& address) const;

  base::Clock& clock() const;
  const std::shared_ptr<const DtlsCertificate>& certificate() const;
  const std::vector<SrtpProfile>& srtp_profiles() const;
  boost::asio::io_context& context();

  // Routes checks naming `ufrag` to the client until Unregister.
  void Register(const std::string& ufrag, std::weak_ptr<MediaPortClient> client);
  void Unregister(const std::string& ufrag);
  // Forgets every path routed to the client.
  void ForgetClient(const MediaPortClient* client);
  // Routes the response to a request the client sent itself (STUN server).
  void ExpectResponse(const StunTransactionId& id, std::weak_ptr<MediaPortClient> client);
  // Sends on a host path (UDP socket or TCP connection). Never blocks and
  // takes no lock; drops the packet when the socket cannot take it (a TCP
  // connection holding 4 MiB unsent). Inside a SendBatchScope on this
  // thread, packets wait for the scope's end.
  void Send(const IceTuple& tuple, std::span<const uint8_t> packet);
  // Inside a SendBatchScope on a UDP host path: room in this thread's
  // batch for `count` datagrams (at most kMaxRoom) of up to 1536 bytes
  // each, so a sender seals packets straight into
  // where they leave from; Commit queues them before anything else is
  // sent on this thread. Empty outside a scope, on TCP, or when the
  // path's socket is gone: Send is the way then.
  static constexpr size_t kMaxRoom = 16;
  std::span<const std::span<uint8_t>> Reserve(const IceTuple& tuple, size_t count);
  // Queues the first sizes[i] bytes of room i; 0 leaves it unsent.
  void Commit(std::span<const size_t> sizes);

  // While one lives on a thread, that thread's sends on every port are
  // gathered and leave when the outermost one ends: UDP datagrams together
  // (sendmmsg), and each TCP connection's frames as one write. One frame
  // fanned out to many viewers costs a few system calls. The ports sent
  // on must outlive the scope.
  class SendBatchScope {
   public:
    SendBatchScope();
    ~SendBatchScope();
    SendBatchScope(const SendBatchScope&) = delete;
    SendBatchScope& operator=(const SendBatchScope&) = delete;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::webrtc
