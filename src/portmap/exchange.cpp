#include "portmap/exchange.h"

#include <array>
#include <chrono>

#include "portmap/errors.h"
#include "portmap/udp.h"

namespace tavrel::portmap {

base::Bytes Exchange(const Ctx& ctx, const Address& router, uint16_t port, std::span<const uint8_t> request,
                     const AnswerFilter& accept) {
  using namespace std::chrono_literals;
  UdpSocket sock(Unmap(router));
  sock.Connect({Unmap(router), port});
  // The largest PCP message.
  std::array<uint8_t, 1100> buf;
  for (const auto window : {250ms, 500ms, 1000ms}) {
    sock.Send(request);
    const Ctx until = ctx.Within(window);
    for (;;) {
      const auto got = sock.Receive(buf, until);
      if (got.status == UdpSocket::Status::kData) {
        const std::span<const uint8_t> answer(buf.data(), got.size);
        if (accept(answer)) return base::Bytes(answer.begin(), answer.end());
        continue;
      }
      if (got.status == UdpSocket::Status::kRefused) throw Error::Detailed(kUnsupported, " (port closed)");
      if (got.status == UdpSocket::Status::kStopped || ctx.Passed()) ThrowCtx(ctx);
      break;  // this window passed without an answer
    }
  }
  throw Error::Detailed(kUnsupported, " (no answer)");
}

}  // namespace tavrel::portmap
