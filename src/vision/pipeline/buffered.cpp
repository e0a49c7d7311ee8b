#include "vision/pipeline/buffered.h"

#include <fmt/format.h>

namespace tavrel::vision::pipeline {

bool Buffered::Reserved(std::string_view k) {
  return k == kind::kTrackEnded || k == kind::kPersonIdentified || k == kind::kStrangerConfirmed ||
         k == kind::kPersonUnresolved || k == kind::kIdentityLinked || k == kind::kLockEvent || k == kind::kLockState;
}

Buffered::Buffered(Observer& inner, size_t capacity, BufferedOptions opt)
    : inner_(inner), capacity_(capacity), opt_(std::move(opt)), task_([this] { Deliver(); }) {}

Buffered::~Buffered() { Close(); }

void Buffered::DropLocked(const char* why) {
  dropped_.fetch_add(1);
  if (in_burst_) return;
  in_burst_ = true;
  // Logged under mu_: the log function must not call back (it never does).
  if (opt_.logf) opt_.logf(fmt::format("pipeline: observations dropped: {}", why));
}

void Buffered::Observe(Observation o) {
  bool reserved = Reserved(o.kind);
  size_t bytes = o.PictureBytes();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      dropped_.fetch_add(1);
      return;
    }
    size_t room = capacity_ + (reserved ? opt_.reserve : 0);
    if (queue_.size() >= room) return DropLocked("queue full");
    if (bytes > 0 && picture_bytes_ + bytes > opt_.max_picture_bytes) {
      if (!reserved) return DropLocked("pictures over their bound");
      o.frame.reset();
      o.frame_hd.reset();
      o.face_crop.reset();
      bytes = 0;
      pictures_dropped_.fetch_add(1);
    }
    if (o.trace) SetInfo(o.trace.get(), "obs_queue", double(queue_.size()));
    // A burst lasts until the queue has room below its capacity again.
    if (queue_.size() < capacity_) in_burst_ = false;
    picture_bytes_ += bytes;
    queue_.push_back(std::move(o));
  }
  cv_.notify_one();
}

void Buffered::Deliver() {
  for (;;) {
    Observation o;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      o = std::move(queue_.front());
      queue_.pop_front();
      picture_bytes_ -= o.PictureBytes();
    }
    inner_.Observe(std::move(o));
  }
}

void Buffered::Close() {
  std::call_once(close_once_, [&] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (task_.joinable()) task_.join();
  });
}

}  // namespace tavrel::vision::pipeline
