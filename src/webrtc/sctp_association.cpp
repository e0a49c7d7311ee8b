#include "webrtc/sctp_association.h"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "base/log.h"
#include "webrtc/sctp_checksum.h"

namespace tavrel::webrtc {
namespace {

// The send buffer must hold the largest message whole; a little more lets
// the next one queue while the last is in flight.
constexpr int kSendBuffer = static_cast<int>(kSctpMaxMessage + 64 * 1024);
constexpr int kReceiveBuffer = 1024 * 1024;
constexpr uint16_t kStreams = 1024;
constexpr uint32_t kMtu = 1200;  // WebRTC's fixed SCTP path MTU

// usrsctp is process-wide: its callbacks find an association through this
// registry by id, so a callback racing with a destructor finds nothing
// instead of a dangling pointer. Destructors take the lock exclusively.
std::shared_mutex g_registry_mu;
std::unordered_map<uintptr_t, SctpAssociation*> g_registry;
std::atomic<uintptr_t> g_next_id{1};

}  // namespace

struct SctpCallbacks {
  static int Output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    std::shared_lock lock(g_registry_mu);
    auto it = g_registry.find(reinterpret_cast<uintptr_t>(addr));
    if (it != g_registry.end()) {
      // usrsctp leaves the checksum to us when we do it (see Init); the
      // buffer is its own copy of the packet, ours until we return.
      std::span<uint8_t> packet(static_cast<uint8_t*>(buffer), length);
      if (SctpOwnChecksum()) SealSctpPacket(packet);
      it->second->OnOutput(packet);
    }
    return 0;
  }

  static int Receive(struct socket*, union sctp_sockstore, void* data, size_t size, struct sctp_rcvinfo info,
                     int flags, void* ulp) {
    {
      std::shared_lock lock(g_registry_mu);
      auto it = g_registry.find(reinterpret_cast<uintptr_t>(ulp));
      if (it != g_registry.end()) {
        SctpAssociation* a = it->second;
        if (data == nullptr) {
          a->Post(SctpAssociation::Event(SctpAssociation::Event::Kind::kLost));
        } else if (flags & MSG_NOTIFICATION) {
          a->OnNotification(static_cast<const uint8_t*>(data), size);
        } else {
          a->OnData(data, size, info.rcv_sid, ntohl(info.rcv_ppid), flags);
        }
      }
    }
    std::free(data);  // usrsctp hands the buffer over
    return 1;
  }

  static int SendSpace(struct socket*, uint32_t free_bytes, void* ulp) {
    std::shared_lock lock(g_registry_mu);
    auto it = g_registry.find(reinterpret_cast<uintptr_t>(ulp));
    if (it != g_registry.end()) it->second->OnSendSpace(free_bytes);
    return 0;
  }

  static void Init() {
    static std::once_flag once;
    std::call_once(once, [] {
      usrsctp_init(0, &SctpCallbacks::Output, nullptr);
      // The CPU's crc32 instruction is far cheaper than usrsctp's tables;
      // Output seals and HandleDtlsData checks every packet instead.
      if (SctpOwnChecksum()) usrsctp_enable_crc32c_offload();
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      usrsctp_sysctl_set_sctp_asconf_enable(0);
      usrsctp_sysctl_set_sctp_auth_enable(0);
      usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams);
    });
  }
};

namespace {

template <typename T>
void SetOption(struct socket* sock, int level, int name, const T& value, const char* what) {
  if (usrsctp_setsockopt(sock, level, name, &value, sizeof(value)) != 0) {
    log::Warn("sctp: socket option refused", {{"option", what}, {"errno", errno}});
  }
}

void Configure(struct socket* sock) {
  usrsctp_set_non_blocking(sock, 1);
  struct linger abort_on_close {1, 0};
  SetOption(sock, SOL_SOCKET, SO_LINGER, abort_on_close, "linger");
  SetOption(sock, SOL_SOCKET, SO_SNDBUF, kSendBuffer, "sndbuf");
  SetOption(sock, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer, "rcvbuf");
  struct sctp_assoc_value reset {SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  SetOption(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "stream reset");
  int one = 1;
  SetOption(sock, IPPROTO_SCTP, SCTP_NODELAY, one, "nodelay");
  SetOption(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, one, "rcvinfo");
  // Round-robin between streams, so one channel's backlog never holds up
  // a small message on another.
  struct sctp_assoc_value scheduler {SCTP_FUTURE_ASSOC, SCTP_SS_ROUND_ROBIN};
  SetOption(sock, IPPROTO_SCTP, SCTP_PLUGGABLE_SS, scheduler, "scheduler");
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  SetOption(sock, IPPROTO_SCTP, SCTP_INITMSG, init, "initmsg");
  struct sctp_paddrparams path {};
  path.spp_assoc_id = SCTP_FUTURE_ASSOC;
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kMtu;
  SetOption(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path, "path mtu");
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                        SCTP_PARTIAL_DELIVERY_EVENT}) {
    struct sctp_event event {};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    SetOption(sock, IPPROTO_SCTP, SCTP_EVENT, event, "event");
  }
}

struct sockaddr_conn ConnAddress(uintptr_t id) {
  struct sockaddr_conn a {};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(kSctpPort);
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

}  // namespace

SctpAssociation::SctpAssociation(Output output, SctpListener& listener)
    : output_(std::move(output)), listener_(listener), id_(g_next_id.fetch_add(1)) {
  SctpCallbacks::Init();
  {
    std::unique_lock lock(g_registry_mu);
    g_registry[id_] = this;
  }
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpCallbacks::Receive, &SctpCallbacks::SendSpace, 0,
                         reinterpret_cast<void*>(id_));
  if (sock_ == nullptr) {
    int err = errno;
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    std::unique_lock lock(g_registry_mu);
    g_registry.erase(id_);
    throw Error("sctp: cannot create socket: " + std::string(std::strerror(err)));
  }
  Configure(sock_);
  struct sockaddr_conn local = ConnAddress(id_);
  if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
    log::Warn("sctp: bind refused", {{"errno", errno}});
  }
  struct sockaddr_conn remote = ConnAddress(id_);
  if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) != 0 &&
      errno != EINPROGRESS) {
    log::Warn("sctp: connect refused", {{"errno", errno}});
  }
}

SctpAssociation::~SctpAssociation() {
  // Close first so the ABORT can still go out through output_.
  usrsctp_close(sock_);
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  std::unique_lock lock(g_registry_mu);
  g_registry.erase(id_);
}

void SctpAssociation::HandleDtlsData(std::span<const uint8_t> packet) {
  // With the checksum left to us, usrsctp trusts every packet it is given.
  if (!SctpOwnChecksum() || SctpPacketIntact(packet)) {
    usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  }
  Dispatch();
}

SctpSendResult SctpAssociation::Send(uint16_t stream, uint32_t ppid, const SctpSendPolicy& policy,
                                     std::span<const uint8_t> data) {
  if (data.size() > kSctpMaxMessage) return SctpSendResult::kError;
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = static_cast<uint16_t>(SCTP_EOR | (policy.ordered ? 0 : SCTP_UNORDERED));
  if (policy.max_retransmits >= 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = static_cast<uint32_t>(policy.max_retransmits);
  } else if (policy.max_lifetime_ms >= 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = static_cast<uint32_t>(policy.max_lifetime_ms);
  }
  // Counted before the send: on a fast path the message can be sent, acked
  // and reported dry (in_flight_ = 0) on another thread before sendv
  // returns, and adding it afterwards would leave it counted for good.
  in_flight_.fetch_add(data.size());
  ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
  if (n >= 0) return SctpSendResult::kSent;
  const int error = errno;
  size_t cur = in_flight_.load();
  while (!in_flight_.compare_exchange_weak(cur, cur - std::min(cur, data.size()))) {
  }
  return (error == EWOULDBLOCK || error == EAGAIN) ? SctpSendResult::kWouldBlock : SctpSendResult::kError;
}

bool SctpAssociation::ResetStream(uint16_t stream) {
  alignas(struct sctp_reset_streams) uint8_t buf[sizeof(struct sctp_reset_streams) + sizeof(uint16_t)] = {};
  auto* reset = reinterpret_cast<struct sctp_reset_streams*>(buf);
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  reset->srs_stream_list[0] = stream;
  return usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf, sizeof(buf)) == 0;
}

SctpFigures SctpAssociation::Figures() const {
  SctpFigures f;
  f.bytes_sent = bytes_sent_.load();
  f.in_flight = in_flight_.load();
  struct sctp_status status {};
  socklen_t len = sizeof(status);
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &status, &len) == 0) {
    f.srtt_ms = status.sstat_primary.spinfo_srtt;
  }
  return f;
}

void SctpAssociation::OnOutput(std::span<const uint8_t> packet) {
  bytes_sent_.fetch_add(packet.size());
  output_(packet);
}

void SctpAssociation::OnSendSpace(uint32_t free_bytes) {
  size_t used = free_bytes >= static_cast<uint32_t>(kSendBuffer) ? 0 : kSendBuffer - free_bytes;
  in_flight_.store(used);
  Post(Event(Event::Kind::kWritable));
}

void SctpAssociation::OnData(const void* data, size_t size, uint16_t stream, uint32_t ppid, int flags) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  bool complete = (flags & MSG_EOR) != 0;
  std::unique_lock lock(mu_);
  if (oversize_[stream]) {
    if (complete) oversize_.erase(stream);
    return;
  }
  std::vector<uint8_t>& buf = partial_[stream];
  if (buf.size() + size > kSctpMaxMessage) {
    // Larger than we advertised: drop the whole message, keep the association.
    partial_.erase(stream);
    if (!complete) oversize_[stream] = true;
    lock.unlock();
    log::Warn("sctp: message over the size limit dropped", {{"stream", stream}});
    return;
  }
  buf.insert(buf.end(), bytes, bytes + size);
  if (!complete) return;
  Event e(Event::Kind::kMessage, stream, ppid, false, std::move(buf));
  partial_.erase(stream);
  events_.push_back(std::move(e));
}

void SctpAssociation::OnNotification(const uint8_t* data, size_t size) {
  if (size < sizeof(uint16_t) + sizeof(uint16_t) + sizeof(uint32_t)) return;
  union sctp_notification n;
  std::memcpy(&n, data, std::min(size, sizeof(n)));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (n.sn_assoc_change.sac_state == SCTP_COMM_UP) Post(Event(Event::Kind::kUp));
      if (n.sn_assoc_change.sac_state == SCTP_COMM_LOST || n.sn_assoc_change.sac_state == SCTP_SHUTDOWN_COMP ||
          n.sn_assoc_change.sac_state == SCTP_CANT_STR_ASSOC) {
        Post(Event(Event::Kind::kLost));
      }
      break;
    case SCTP_SENDER_DRY_EVENT:
      in_flight_.store(0);
      Post(Event(Event::Kind::kWritable));
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& r = n.sn_strreset_event;
      size_t header = offsetof(struct sctp_stream_reset_event, strreset_stream_list);
      size_t length = std::min<size_t>(r.strreset_length, size);
      if (length < header) break;
      size_t count = (length - header) / sizeof(uint16_t);
      bool incoming = (r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
      for (size_t i = 0; i < count; ++i) {
        uint16_t stream;
        std::memcpy(&stream, data + header + i * sizeof(uint16_t), sizeof(stream));
        Post(Event(Event::Kind::kReset, stream, 0, incoming));
      }
      break;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      // A message being delivered in pieces was aborted: forget its start.
      std::lock_guard lock(mu_);
      partial_.erase(static_cast<uint16_t>(n.sn_pdapi_event.pdapi_stream));
      break;
    }
    default:
      break;
  }
}

void SctpAssociation::Post(Event event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

void SctpAssociation::Dispatch() {
  std::unique_lock lock(mu_);
  if (dispatching_) return;  // the running dispatcher takes our events too
  dispatching_ = true;
  while (!events_.empty()) {
    Event e = std::move(events_.front());
    events_.pop_front();
    lock.unlock();
    switch (e.kind) {
      case Event::Kind::kUp:
        listener_.OnSctpUp();
        break;
      case Event::Kind::kLost:
        listener_.OnSctpLost();
        break;
      case Event::Kind::kMessage:
        listener_.OnSctpMessage(e.stream, e.ppid, std::move(e.data));
        break;
      case Event::Kind::kReset:
        listener_.OnSctpStreamReset(e.stream, e.incoming);
        break;
      case Event::Kind::kWritable:
        listener_.OnSctpWritable();
        break;
    }
    lock.lock();
  }
  dispatching_ = false;
}

}  // namespace tavrel::webrtc
