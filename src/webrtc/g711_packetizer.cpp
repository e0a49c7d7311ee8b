#include "webrtc/g711_packetizer.h"

#include <algorithm>

namespace tavrel::webrtc {

G711Packetizer::G711Packetizer(size_t payload_bytes) : size_(std::max<size_t>(payload_bytes, 1)) {
  pending_.reserve(2 * size_);
}

void G711Packetizer::Push(std::span<const uint8_t> samples, const Sink& emit) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  size_t done = 0;
  while (pending_.size() - done >= size_) {
    emit(std::span<const uint8_t>(pending_.data() + done, size_), next_ts_);
    next_ts_ += static_cast<uint32_t>(size_);
    done += size_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace tavrel::webrtc
