// The worker's place for the gallery: empty until the recognition service
// opens a gallery into it. Features that touch people (the recognition
// reset) take what it holds at the moment they run.
//
// Threads: any thread may call; the slot's lock is held only to read or swap
// the pointer.
#pragma once

#include <memory>
#include <mutex>

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

class GallerySlot {
 public:
  // Puts the gallery in place, replacing any before (null empties the slot).
  void Open(std::shared_ptr<gallery::Store> gallery) {
    std::lock_guard lock(mu_);
    gallery_ = std::move(gallery);
  }
  // The gallery now; null while none is open.
  std::shared_ptr<gallery::Store> Get() const {
    std::lock_guard lock(mu_);
    return gallery_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<gallery::Store> gallery_;  // guarded by mu_
};

}  // namespace tavrel::worker
