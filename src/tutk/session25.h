// The session variant of cameras that report protocol version 25 or above:
// Session16's login, queues, counters and writer, with its own command
// message, channel-0 control, frames in numbered chunks put back in order,
// and a counters message. It has no frame message. See session.h.
#pragma once

#include <map>

#include "tutk/session16.h"

namespace tavrel::tutk {

// Chunks kept while waiting for a missing one; at this many the missing
// number is given up.
inline constexpr size_t kReorderSize = 5;

class Session25 : public Session16 {
 public:
  Session25(DatagramWriter& writer, const SessionIdentifier& sid, base::Clock& clock);

  std::optional<Bytes> SendFrameData(std::span<const uint8_t>, std::span<const uint8_t>) override {
    return std::nullopt;
  }
  Bytes SendIOCtrl(uint32_t id, std::span<const uint8_t> body) override;
  Outcome SessionRead(int channel, std::span<const uint8_t> data) override;

 private:
  Outcome ReadCh0(std::span<const uint8_t> data);
  Outcome ReadCh1(std::span<const uint8_t> data);
  Outcome Reorder(std::span<const uint8_t> data);
  Outcome HandleChunk(std::span<const uint8_t> data);
  void SendCounters();

  // Guarded by writer_.send_mutex().
  uint16_t seq_send_cmd2_ = 0;
  uint16_t seq_send_cnt_ = 0;

  // The receive task's alone.
  std::map<uint16_t, Bytes> rb_buf_;
  uint16_t rb_seq_ = 0;
  uint16_t seq_recv_pkt0_ = 0;
  uint16_t seq_recv_pkt1_ = 0;
  uint16_t seq_recv_cmd2_ = 0;
};

}  // namespace tavrel::tutk
