// Test helpers: a gallery in a fresh folder with a fixed key, and the
// captured log lines.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "testkit/tempdir.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {

// The text of the tavrel::Error that f throws; empty when it throws none.
inline std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

inline base::Bytes TestKey(uint8_t fill = 7) { return base::Bytes(kKeyBytes, fill); }

class GalleryTest {
 public:
  std::unique_ptr<Store> OpenStore(base::Bytes key = TestKey(), StoreOptions options = {}) {
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return Store::Open(dir(), key, std::move(options));
  }
  std::filesystem::path dir() const { return tmp_ / "gallery"; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  testkit::TempDir tmp_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavrel::gallery
