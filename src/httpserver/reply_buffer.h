// What the server's ResponseWriters share whatever protocol they speak: the
// status, the fields, and the body written since the last flush, held to
// its declared length; a HEAD reply counts the length it would have had.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/response.h"

namespace tavrel::httpserver {

// Used by the handler's thread.
class ReplyBuffer : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void SetLength(uint64_t n) override;
  void Abort() override { aborted_ = true; }

  bool Sent() const { return status_ != 0; }

 protected:
  // head: the request was HEAD.
  explicit ReplyBuffer(bool head) : head_request_(head) { headers_.Reserve(4); }  // the router's two and a type

  // Whether the body reaches its declared length (or has none).
  bool Whole() const;

  const bool head_request_;
  Headers headers_;
  int status_ = 0;
  std::string body_;                // written, not yet sent
  uint64_t head_length_ = 0;        // what a HEAD reply's body would have been
  bool started_ = false;            // the head went out
  bool detached_ = false;           // a BodyStream took the body
  std::optional<uint64_t> length_;  // the body's declared length
  uint64_t sent_ = 0;               // body bytes sent under a declared length
  bool aborted_ = false;
};

}  // namespace tavrel::httpserver
