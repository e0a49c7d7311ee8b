#include "webrtc/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrel::webrtc {
namespace {

int SystemSendMany(int fd, mmsghdr* messages, unsigned count, int flags) {
  return ::sendmmsg(fd, messages, count, flags);
}

// What the kernel answers a segmented message it cannot send: EIO from a
// device without checksum offload, EINVAL for a segment over the path's
// MTU.
bool RefusesSegments(int error) { return error == EIO || error == EINVAL; }

}  // namespace

bool UdpBatch::KernelOffersGso() {
  static const bool offered = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    int value = 0;
    socklen_t len = sizeof(value);
    bool ok = ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &value, &len) == 0;
    ::close(fd);
    return ok;
  }();
  return offered;
}

UdpBatch::UdpBatch(SendManyFn send_many, bool gso)
    : send_many_(send_many ? send_many : SystemSendMany), gso_(gso) {}

UdpBatch::~UdpBatch() { Flush(); }

bool UdpBatch::Extends(const Run& run, const mmsghdr& m, const sockaddr* to, socklen_t to_len, size_t size) const {
  return gso_ && run.open && size <= run.segment && m.msg_hdr.msg_iovlen < kMaxSegments &&
         run.bytes + size <= kMaxRunBytes && m.msg_hdr.msg_namelen == to_len &&
         std::memcmp(m.msg_hdr.msg_name, to, to_len) == 0;
}

void UdpBatch::Add(const std::shared_ptr<const void>& socket, int fd, const sockaddr* to, socklen_t to_len,
                   std::span<const uint8_t> datagram) {
  if (datagram.size() > kMaxDatagram || to_len > sizeof(sockaddr_storage)) {
    Flush();
    (void)::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, to, to_len);
    return;
  }
  auto room = Reserve(socket, fd, to, to_len, 1);
  std::memcpy(room[0].data(), datagram.data(), datagram.size());
  const size_t size = datagram.size();
  Commit(std::span(&size, 1));
}

std::span<const std::span<uint8_t>> UdpBatch::Reserve(const std::shared_ptr<const void>& socket, int fd,
                                                      const sockaddr* to, socklen_t to_len, size_t count) {
  count = std::min(count, kMaxRoom);
  if (to_len > sizeof(sockaddr_storage)) return {};
  if (count_ > 0 && (fd != fd_ || count_ + count > kCapacity)) Flush();
  if (count_ == 0) {
    socket_ = socket;  // one count per batch, not per datagram
    fd_ = fd;
  }
  std::memcpy(&room_to_, to, to_len);
  room_to_len_ = to_len;
  for (size_t i = 0; i < count; ++i) room_[i] = slots_[count_ + i].bytes;
  return std::span(room_.data(), count);
}

void UdpBatch::Commit(std::span<const size_t> sizes) {
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t size = std::min(sizes[i], kMaxDatagram);
    if (size == 0) continue;
    // A room left unsent before this one leaves its slot free: move down.
    uint8_t* slot = slots_[count_].bytes.data();
    if (room_[i].data() != slot) std::memmove(slot, room_[i].data(), size);
    Queue(reinterpret_cast<const sockaddr*>(&room_to_), room_to_len_, size);
  }
}

void UdpBatch::Queue(const sockaddr* to, socklen_t to_len, size_t size) {
  Slot& slot = slots_[count_];
  iovs_[count_] = {slot.bytes.data(), size};
  ++count_;
  if (messages_ > 0 && Extends(runs_[messages_ - 1], mmsgs_[messages_ - 1], to, to_len, size)) {
    Run& run = runs_[messages_ - 1];
    ++mmsgs_[messages_ - 1].msg_hdr.msg_iovlen;
    run.bytes += size;
    run.open = size == run.segment;
    return;
  }
  std::memcpy(&slot.to, to, to_len);
  mmsghdr& m = mmsgs_[messages_];
  m = {};
  m.msg_hdr.msg_name = &slot.to;
  m.msg_hdr.msg_namelen = to_len;
  m.msg_hdr.msg_iov = &iovs_[count_ - 1];
  m.msg_hdr.msg_iovlen = 1;
  // Only datagrams that fit the MTU are cut from a run.
  runs_[messages_] = {.segment = size, .bytes = size, .open = size <= kMaxSegment};
  ++messages_;
}

void UdpBatch::SendEach(const mmsghdr& m, bool through_send_many) {
  for (size_t i = 0; i < m.msg_hdr.msg_iovlen; ++i) {
    mmsghdr one{};
    one.msg_hdr.msg_name = m.msg_hdr.msg_name;
    one.msg_hdr.msg_namelen = m.msg_hdr.msg_namelen;
    one.msg_hdr.msg_iov = &m.msg_hdr.msg_iov[i];
    one.msg_hdr.msg_iovlen = 1;
    if (through_send_many) {
      (void)send_many_(fd_, &one, 1, MSG_DONTWAIT);
    } else {
      (void)::sendmsg(fd_, &one.msg_hdr, MSG_DONTWAIT);
    }
  }
}

void UdpBatch::Flush() {
  // The segment size rides on each run of more than one datagram.
  for (size_t i = 0; i < messages_; ++i) {
    msghdr& h = mmsgs_[i].msg_hdr;
    if (h.msg_iovlen < 2) continue;
    Run& run = runs_[i];
    h.msg_control = run.control.data();
    h.msg_controllen = run.control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = static_cast<uint16_t>(run.segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
  }
  size_t sent = 0;
  while (sent < messages_) {
    int n = send_many_(fd_, &mmsgs_[sent], static_cast<unsigned>(messages_ - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == ENOSYS) {
      for (; sent < messages_; ++sent) SendEach(mmsgs_[sent], false);
    } else if (n < 0 && mmsgs_[sent].msg_hdr.msg_iovlen > 1 && RefusesSegments(errno)) {
      gso_ = false;
      SendEach(mmsgs_[sent++], true);
    } else {
      ++sent;  // refused (full buffer, unreachable): dropped, as sendto would drop it
    }
  }
  count_ = 0;
  messages_ = 0;
  fd_ = -1;
  socket_.reset();
}

}  // namespace tavrel::webrtc
