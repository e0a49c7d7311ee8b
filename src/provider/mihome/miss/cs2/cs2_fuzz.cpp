// Camera bytes through every parser of the CS2 receive path: TCP framing,
// the message checks, dispatch, the reorder buffer and record cutting.
// Byte 0 picks the transport: even for UDP, where the rest is datagrams each
// preceded by a 16-bit length; odd for TCP, where the rest is the stream,
// fed in reads of (byte 0 >> 1) + 1 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "provider/mihome/miss/cs2/message.h"
#include "provider/mihome/miss/cs2/receiver.h"
#include "provider/mihome/miss/cs2/tcp_framer.h"

namespace {

using namespace tavrel::provider::mihome::miss::cs2;

class Discard : public Receiver::Listener {
 public:
  void Send(std::span<const uint8_t>) override {}
  void OnCommandAck(uint16_t) override {}
};

void Drain(Receiver& r) {
  while (r.commands().records().TryPop()) {
  }
  while (r.media().records().TryPop()) {
  }
}

void FuzzTcp(Receiver& r, std::span<const uint8_t> stream, size_t read_size) {
  TcpFramer framer;
  int64_t now_ms = 0;
  for (;;) {
    std::span<const uint8_t> message;
    const auto status = framer.Next(message);
    if (status == TcpFramer::Status::kTooLong) return;
    if (status == TcpFramer::Status::kMessage) {
      if (!r.Dispatch(message, now_ms += 300)) return;
      continue;
    }
    if (stream.empty()) return;
    const size_t n = std::min(read_size, stream.size());
    auto space = framer.ReadSpace(n);
    std::copy_n(stream.begin(), n, space.begin());
    framer.Commit(n);
    stream = stream.subspan(n);
  }
}

void FuzzUdp(Receiver& r, std::span<const uint8_t> datagrams) {
  int64_t now_ms = 0;
  while (datagrams.size() >= 2) {
    const size_t n = std::min<size_t>({Get16(datagrams.data()), kMaxMessage, datagrams.size() - 2});
    if (!r.Dispatch(datagrams.subspan(2, n), now_ms += 300)) return;
    datagrams = datagrams.subspan(2 + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Discard discard;
  const bool tcp = data[0] & 1;
  Receiver r(tcp, discard);
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (tcp) {
    FuzzTcp(r, rest, (data[0] >> 1) + 1u);
  } else {
    FuzzUdp(r, rest);
  }
  Drain(r);
  return 0;
}
