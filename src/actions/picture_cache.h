// The executor's two picture caches, keyed by run id: thumbnails, and the
// run's one picture key with its uploaded mark. Each has its own lock, held
// only for lookups and updates; entries older than 10 minutes are dropped
// when a new one is added.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "actions/pictures.h"

namespace tavrel::actions {

struct PictureCache {
  static constexpr int64_t kKeepMs = 10 * 60'000;

  struct Thumb {
    base::Bytes jpg;
    int64_t at_ms = 0;
  };
  struct Key {
    PicKey pk;
    int64_t at_ms = 0;
    bool uploaded = false;
  };
  std::mutex thumbs_mu;
  std::map<std::string, Thumb> thumbs;  // guarded by thumbs_mu
  std::mutex keys_mu;
  std::map<std::string, Key> keys;  // guarded by keys_mu
};

}  // namespace tavrel::actions
