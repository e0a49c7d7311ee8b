#include "provider/mihome/miss/cs2/data_channel.h"

#include "provider/mihome/miss/cs2/message.h"

namespace tavrel::provider::mihome::miss::cs2 {
namespace {

// Cut bytes are dropped from the front of the buffer once they pass this
// much, so appending stays cheap and the buffer stays near one record.
constexpr size_t kCompactAfter = 64 * 1024;

}  // namespace

DataChannel::DataChannel(size_t reorder_limit, size_t queue_limit)
    : reorder_limit_(reorder_limit), records_(queue_limit) {}

int DataChannel::PushSeq(uint16_t seq, std::span<const uint8_t> piece) {
  const auto d = static_cast<int16_t>(static_cast<uint16_t>(seq - wait_seq_));
  if (d < 0) return 0;  // seen before: acknowledged again, not delivered
  if (d > 0) {
    if (reorder_limit_ == 0) return -1;
    if (reorder_.contains(seq)) return 0;
    if (reorder_.size() >= reorder_limit_) return -1;
    reorder_.emplace(seq, Record(piece.begin(), piece.end()));
    return 0;
  }
  Push(piece);
  ++wait_seq_;
  int pushed = 1;
  for (auto it = reorder_.find(wait_seq_); it != reorder_.end(); it = reorder_.find(wait_seq_)) {
    Push(it->second);
    reorder_.erase(it);
    ++wait_seq_;
    ++pushed;
  }
  return pushed;
}

void DataChannel::Push(std::span<const uint8_t> piece) {
  if (overflowed()) return;
  wait_.insert(wait_.end(), piece.begin(), piece.end());
  // A record is cut as soon as its last byte is here, also when that byte
  // ends the message (a short record is never held back for later data).
  for (;;) {
    const size_t pending = wait_.size() - cut_;
    if (!have_size_) {
      if (pending < 4) break;
      record_size_ = Get32(&wait_[cut_]);
      cut_ += 4;
      have_size_ = true;
      if (record_size_ > kMaxRecord) {
        overflow_length_ = record_size_;
        wait_.clear();
        cut_ = 0;
        return;
      }
      continue;
    }
    if (pending < record_size_) break;
    if (record_size_ > 0) {
      const auto begin = wait_.begin() + static_cast<std::ptrdiff_t>(cut_);
      discarded_ += records_.PushDropOldest(Record(begin, begin + record_size_));
    }
    cut_ += record_size_;
    have_size_ = false;
  }
  if (cut_ == wait_.size()) {
    wait_.clear();
    cut_ = 0;
  } else if (cut_ >= kCompactAfter) {
    wait_.erase(wait_.begin(), wait_.begin() + static_cast<std::ptrdiff_t>(cut_));
    cut_ = 0;
  }
}

}  // namespace tavrel::provider::mihome::miss::cs2
