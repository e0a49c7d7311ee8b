// Camera bytes through every parser of the TUTK receive path: the
// descramble, the receive task's dispatch and both session variants with
// their reassembly and reordering. Byte 0 picks the variant (even:
// version 16, odd: 25); the rest is datagrams, each preceded by a 16-bit
// length, scrambled as on the wire.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/clock.h"
#include "tutk/dispatch.h"
#include "tutk/scramble.h"
#include "tutk/session25.h"

namespace {

using namespace tavrel::tutk;

class Discard : public DatagramWriter {
 public:
  std::mutex& send_mutex() override { return mu_; }
  void WriteLocked(std::span<const uint8_t>) override {}

 private:
  std::mutex mu_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  tavrel::base::FakeClock clock;
  Discard out;
  const auto sid = MakeSessionIdentifier(GenSessionID(1));
  Session16 s16(out, sid, clock);
  Session25 s25(out, sid, clock);
  Session& session = (data[0] & 1) ? static_cast<Session&>(s25) : s16;
  size_t at = 1;
  std::vector<uint8_t> buf;
  while (at + 2 <= size) {
    const size_t n = std::min<size_t>(data[at] | data[at + 1] << 8, std::min(size - at - 2, kMaxDatagram));
    at += 2;
    buf.assign(data + at, data + at + n);
    at += n;
    ReverseTransCodePartial(buf, buf);
    if (buf.size() < kHeaderSize) continue;
    if (HandleMsg(buf, session, out) == Outcome::kFrameQueueFull) break;
  }
  session.Close();
  while (session.RecvFrameData()) {
  }
  while (session.RecvIOCtrl()) {
  }
  return 0;
}
