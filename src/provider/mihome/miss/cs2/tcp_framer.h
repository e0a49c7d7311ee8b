// Cuts the TCP byte stream from a camera into CS2 messages: each message is
// preceded by an 8-byte frame header whose first two bytes give its length
// (the other six are not read).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::provider::mihome::miss::cs2 {

class TcpFramer {
 public:
  enum class Status { kNeedMore, kMessage, kTooLong };

  // Room for the next bytes read from the socket; call Commit with how many
  // arrived. Only while Next gives kNeedMore, which keeps the buffer within
  // one frame plus one read.
  std::span<uint8_t> ReadSpace(size_t read_size);
  void Commit(size_t n);

  // The next whole message, valid until the next call. kTooLong when a frame
  // announces more than kMaxMessage bytes: the stream cannot be trusted on.
  Status Next(std::span<const uint8_t>& message);

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace tavrel::provider::mihome::miss::cs2
