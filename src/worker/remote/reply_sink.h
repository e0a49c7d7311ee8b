// The part-by-part writer of long replies (exports, conversions): bytes
// gather up to kPart and go out as one chunk, so memory stays bounded
// whatever the reply's length, and a client that goes stops the writer.
//
// Threads: the request's own.
#pragma once

#include <span>
#include <stop_token>
#include <string>

#include "httpserver/response.h"
#include "recording/mp4_writer.h"

namespace tavrel::worker {

class ReplySink : public recording::ByteSink {
 public:
  static constexpr size_t kPart = 256 * 1024;

  ReplySink(httpserver::ResponseWriter& w, std::stop_token stop) : w_(w), stop_(std::move(stop)) {}

  // Throws "client went away" once the client is gone or the request
  // stopped; nothing more is written then.
  void Write(std::span<const uint8_t> bytes) override;
  // Sends what is gathered; throws as Write.
  void Finish();
  // Bytes taken so far.
  uint64_t taken() const { return taken_; }

 private:
  void Send();

  httpserver::ResponseWriter& w_;
  std::stop_token stop_;
  std::string part_;
  uint64_t taken_ = 0;
};

}  // namespace tavrel::worker
