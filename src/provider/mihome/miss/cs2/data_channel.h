// One receive channel of a CS2 connection: puts the camera's data messages
// back in order (UDP), cuts the channel's byte stream into records (each a
// 32-bit length and that many bytes) and queues them for the reader.
//
// Only the connection's receive task calls PushSeq and Push; any thread may
// read records(). Nothing here blocks: a full queue loses its oldest record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/cancel.h"

namespace tavrel::provider::mihome::miss::cs2 {

class DataChannel {
 public:
  using Record = std::vector<uint8_t>;

  // reorder_limit: messages kept while waiting for an earlier one (0: a
  // message ahead of its turn is refused). queue_limit: records queued.
  DataChannel(size_t reorder_limit, size_t queue_limit);

  // A UDP data message with its sequence number. Returns -1 when it is not
  // taken and must not be acknowledged (ahead of its turn and no room to
  // keep it), otherwise how many pieces were cut into records now: 0 for one
  // kept for later or already seen (acknowledged again, not delivered).
  int PushSeq(uint16_t seq, std::span<const uint8_t> piece);

  // The next piece of the byte stream, in order (TCP, or from PushSeq).
  // Records of length 0 carry nothing and are skipped. Once a record longer
  // than kMaxRecord is announced the channel is overflowed and takes nothing
  // more.
  void Push(std::span<const uint8_t> piece);

  bool overflowed() const { return overflow_length_ != 0; }
  // The length that overflowed the channel.
  uint32_t overflow_length() const { return overflow_length_; }
  uint16_t wait_seq() const { return wait_seq_; }
  // Records discarded because the reader fell behind.
  uint64_t discarded() const { return discarded_; }

  base::BoundedQueue<Record>& records() { return records_; }

 private:
  const size_t reorder_limit_;
  uint16_t wait_seq_ = 0;
  std::map<uint16_t, Record> reorder_;
  // Stream bytes not yet cut: wait_[cut_..] is pending.
  std::vector<uint8_t> wait_;
  size_t cut_ = 0;
  // Length of the record being assembled, once its 4 bytes were read.
  uint32_t record_size_ = 0;
  bool have_size_ = false;
  uint32_t overflow_length_ = 0;
  uint64_t discarded_ = 0;
  base::BoundedQueue<Record> records_;
};

}  // namespace tavrel::provider::mihome::miss::cs2
