// What the receive task does with one descrambled datagram from the camera
// once the connection is up: session data goes to the session, the echo
// requests are answered, keep-alives are taken. No I/O of its own beyond
// the writer.
#pragma once

#include <cstdint>
#include <span>

#include "tutk/session.h"

namespace tavrel::tutk {

// `message` is at least kHeaderSize bytes; an echo is changed in place and
// sent back through `writer`.
Outcome HandleMsg(std::span<uint8_t> message, Session& session, DatagramWriter& writer);

// Logs unrecognised datagrams as debug lines, at most one a second with how
// many came since the last line. Only the receive task calls it.
class UnknownLog {
 public:
  void Note(std::span<const uint8_t> message, int64_t now_ms);

 private:
  int64_t next_ms_ = 0;
  uint64_t since_ = 0;
};

}  // namespace tavrel::tutk
