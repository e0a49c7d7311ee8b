// The sample source ("camera", "event", "relabel", "guided", "tag",
// "phone", "library", ...) that server code attaches to an extraction: the
// job runner from the stored sample row, the worker's own calls a fixed
// word. Never a value from a request: the face extractor skips face
// detection and the person gate for "event", "relabel" and "tag". It
// travels beside the call on the calling thread, never inside the sample's
// bytes, so outside input cannot choose it.
#pragma once

#include <string>

namespace tavrel::gallery {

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

}  // namespace tavrel::gallery
