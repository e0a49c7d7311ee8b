// A camera speaker for tests that records what reaches it: every packet
// with the clock's time of its write, the codec it was opened with and
// whether it was closed. Writes may be made to fail. The record outlives
// the speaker, so a test reads it after the code under test closed it.
// Safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "provider/provider.h"

namespace tavrel::testkit {

struct SpeakerRecord {
  std::mutex mu;
  std::string codec;                  // guarded by mu
  std::vector<base::Bytes> packets;   // guarded by mu
  std::vector<int64_t> written_ms;    // guarded by mu: the clock at each write
  std::atomic<int> opened{0}, closed{0};
  std::atomic<bool> fail_writes{false};

  std::vector<base::Bytes> Packets() {
    std::lock_guard lock(mu);
    return packets;
  }
  std::vector<int64_t> Times() {
    std::lock_guard lock(mu);
    return written_ms;
  }
};

class RecordingSpeaker final : public provider::Speaker {
 public:
  RecordingSpeaker(std::shared_ptr<SpeakerRecord> record, std::string codec, base::Clock& clock)
      : record_(std::move(record)), codec_(std::move(codec)), clock_(clock) {
    std::lock_guard lock(record_->mu);
    record_->codec = codec_;
    ++record_->opened;
  }
  void Close() override {
    if (!closed_.exchange(true)) ++record_->closed;
  }
  std::string Codec() override { return codec_; }
  void Flush() override {}
  void Write(std::span<const uint8_t> encoded) override {
    if (closed_ || record_->fail_writes) throw Error("fake: speaker connection lost");
    std::lock_guard lock(record_->mu);
    record_->packets.emplace_back(encoded.begin(), encoded.end());
    record_->written_ms.push_back(clock_.NowMs());
  }

 private:
  std::shared_ptr<SpeakerRecord> record_;
  const std::string codec_;
  base::Clock& clock_;
  std::atomic<bool> closed_{false};
};

}  // namespace tavrel::testkit
