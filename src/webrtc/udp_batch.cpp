#include "webrtc/udp_batch.h"

#include <cerrno>
#include <cstring>

namespace tavrel::webrtc {
namespace {

int SystemSendMany(int fd, mmsghdr* messages, unsigned count, int flags) {
  return ::sendmmsg(fd, messages, count, flags);
}

}  // namespace

UdpBatch::UdpBatch(SendManyFn send_many) : send_many_(send_many ? send_many : SystemSendMany) {}

UdpBatch::~UdpBatch() { Flush(); }

void UdpBatch::Add(std::shared_ptr<const void> socket, int fd, const sockaddr* to, socklen_t to_len,
                   std::span<const uint8_t> datagram) {
  if (count_ > 0 && (fd != fd_ || count_ == kCapacity)) Flush();
  if (datagram.size() > kMaxDatagram || to_len > sizeof(sockaddr_storage)) {
    Flush();
    (void)::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, to, to_len);
    return;
  }
  if (count_ == 0) {
    socket_ = std::move(socket);
    fd_ = fd;
  }
  Slot& slot = slots_[count_];
  std::memcpy(&slot.to, to, to_len);
  std::memcpy(slot.bytes.data(), datagram.data(), datagram.size());
  slot.iov = {slot.bytes.data(), datagram.size()};
  mmsghdr& m = messages_[count_];
  m = {};
  m.msg_hdr.msg_name = &slot.to;
  m.msg_hdr.msg_namelen = to_len;
  m.msg_hdr.msg_iov = &slot.iov;
  m.msg_hdr.msg_iovlen = 1;
  ++count_;
}

void UdpBatch::Flush() {
  size_t sent = 0;
  while (sent < count_) {
    int n = send_many_(fd_, &messages_[sent], static_cast<unsigned>(count_ - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == ENOSYS) {
      for (; sent < count_; ++sent) (void)::sendmsg(fd_, &messages_[sent].msg_hdr, MSG_DONTWAIT);
    } else {
      ++sent;  // refused (full buffer, unreachable): dropped, as one sendto would drop it
    }
  }
  count_ = 0;
  fd_ = -1;
  socket_.reset();
}

}  // namespace tavrel::webrtc
