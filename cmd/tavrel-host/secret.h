// A password held in memory only as long as needed: its bytes are wiped
// (explicit_bzero) when it is destroyed or moved from, on every path.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::host {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : text_(text) {}
  ~Secret() { Wipe(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  Secret& operator=(Secret&& other) noexcept;

  const std::string& view() const { return text_; }
  // Clears the bytes and leaves the secret empty.
  void Wipe();

 private:
  std::string text_;
};

}  // namespace tavrel::host
