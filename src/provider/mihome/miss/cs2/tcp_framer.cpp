#include "provider/mihome/miss/cs2/tcp_framer.h"

#include <algorithm>

#include "provider/mihome/miss/cs2/message.h"

namespace tavrel::provider::mihome::miss::cs2 {

std::span<uint8_t> TcpFramer::ReadSpace(size_t read_size) {
  if (start_ > 0) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
              buf_.begin());
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() < end_ + read_size) buf_.resize(end_ + read_size);
  return std::span(buf_).subspan(end_, read_size);
}

void TcpFramer::Commit(size_t n) { end_ += n; }

TcpFramer::Status TcpFramer::Next(std::span<const uint8_t>& message) {
  const size_t pending = end_ - start_;
  if (pending < kTcpFrameHeaderSize) return Status::kNeedMore;
  const size_t length = Get16(&buf_[start_]);
  if (length > kMaxMessage) return Status::kTooLong;
  if (pending < kTcpFrameHeaderSize + length) return Status::kNeedMore;
  message = std::span<const uint8_t>(buf_).subspan(start_ + kTcpFrameHeaderSize, length);
  start_ += kTcpFrameHeaderSize + length;
  return Status::kMessage;
}

}  // namespace tavrel::provider::mihome::miss::cs2
