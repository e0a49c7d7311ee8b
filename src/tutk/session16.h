// The session variant of cameras that report a protocol version below 25;
// Session25 builds on it. See session.h.
#pragma once

#include <string>

#include "base/cancel.h"
#include "base/clock.h"
#include "tutk/message.h"
#include "tutk/session.h"

namespace tavrel::tutk {

class Session16 : public Session {
 public:
  static constexpr size_t kCommandQueue = 10;
  static constexpr size_t kFrameQueue = 100;

  Session16(DatagramWriter& writer, const SessionIdentifier& sid, base::Clock& clock);

  Bytes ClientStart(int variant, std::string_view user, std::string_view password) override;
  void Close() override;
  std::optional<Frame> RecvFrameData() override;
  std::optional<Command> RecvIOCtrl() override;
  std::optional<Bytes> SendFrameData(std::span<const uint8_t> header, std::span<const uint8_t> payload) override;
  Bytes SendIOCtrl(uint32_t id, std::span<const uint8_t> body) override;
  Outcome SessionRead(int channel, std::span<const uint8_t> data) override;
  void SessionWrite(int channel, Bytes message) override;

 protected:
  // A session message of this connection.
  Bytes Message(size_t size, std::array<uint8_t, 4> sub_kind) const;
  // As SessionWrite, with the send lock already held.
  void WriteLocked(int channel, Bytes message);
  uint32_t TimeMs() const { return static_cast<uint32_t>(clock_.NowMs()); }
  // Queues a command (dropped when the queue is full).
  void QueueCommand(std::span<const uint8_t> id_and_body);
  // Queues a frame; kFrameQueueFull when there was no room.
  Outcome QueueFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload);
  // The reply to channel-1 00 07, the same in both variants.
  void ReplyCh1_0007();

  DatagramWriter& writer_;
  const SessionIdentifier sid16_;
  base::Clock& clock_;

  // Guarded by writer_.send_mutex().
  uint16_t seq_send_ch0_ = 0;
  uint16_t seq_send_ch1_ = 0;
  uint16_t seq_send_cmd1_ = 0;
  uint16_t seq_send_aud_ = 0;

  // The receive task's alone.
  uint16_t wait_fseq_ = 0;
  uint16_t wait_cseq_ = 0;
  size_t wait_size_ = 0;
  Bytes wait_data_;

 private:
  Outcome ReadCh0(std::span<const uint8_t> data);
  Outcome ReadCh1(std::span<const uint8_t> data);
  Outcome Reassemble(std::span<const uint8_t> data);

  base::BoundedQueue<Bytes> raw_cmd_{kCommandQueue};
  base::BoundedQueue<Frame> raw_pkt_{kFrameQueue};
};

}  // namespace tavrel::tutk
