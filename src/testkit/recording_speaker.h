// A camera speaker for tests that records what reaches it: every packet
// with the clock's time of its write, the codec it was opened with and
// whether it was closed or flushed. Writes may be made to fail. The record
// outlives the speaker, so a test reads it after the code under test
// closed it. OpenHold makes openings wait on demand. Safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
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
  std::atomic<int> opened{0}, closed{0}, flushed{0};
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

// Speaker openings held on demand: while held, each opening waits until
// Release, or until its stop when the hold honours stops (a camera that
// never answers), or past its stop (one that answers late).
class OpenHold {
 public:
  void Hold(bool honour_stop) {
    std::lock_guard lock(mu_);
    held_ = true;
    honour_stop_ = honour_stop;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Openings waiting now.
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Openings whose stop came while they waited.
  int Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Waits while held; false when the stop ended the wait.
  bool Pass(std::stop_token stop) {
    std::stop_callback note(stop, [this] {
      {
        std::lock_guard lock(mu_);
        ++stopped_;
      }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    const bool honour = honour_stop_;
    bool passed = true;
    if (honour) {
      passed = cv_.wait(lock, stop, [&] { return !held_; });
    } else {
      cv_.wait(lock, [&] { return !held_; });
    }
    --waiting_;
    return passed;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
  bool honour_stop_ = true;
  int waiting_ = 0;
  int stopped_ = 0;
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
  void Flush() override { ++record_->flushed; }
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
