// The sample source ("camera", "event", "relabel", "guided", "tag",
// "phone", "library", ...) that server code attaches to an extraction. It
// travels beside the call on the calling thread, never inside the sample's
// bytes, so outside input cannot choose it.
#pragma once

#include <string>

namespace tavrel::vision::face {

// Sets the source for calls made on this thread while it lives; scopes
// nest, the inner one winning.
class WithSource {
 public:
  explicit WithSource(std::string source);
  ~WithSource();
  WithSource(const WithSource&) = delete;
  WithSource& operator=(const WithSource&) = delete;

 private:
  std::string previous_;
};

// The source of the innermost live WithSource on this thread; "" for none.
const std::string& SourceOf();

}  // namespace tavrel::vision::face
