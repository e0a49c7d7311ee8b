// The response writer of one request served over a session's "api" data
// channel: it turns what the handler writes into reply messages (JSON text
// with base64 slices of the body) or, when the request asked for binary, a
// JSON head and binary frames. At most four chunks wait in it; a flush
// sends what is buffered at once (a streamed reply).
//
// Used by the one task that serves the request.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/response.h"

namespace tavrel::worker {

// Where the messages of replies go, in order; false once the channel is
// gone (later messages are dropped).
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual bool SendJson(std::string message) = 0;
  virtual bool SendFrame(std::vector<uint8_t> frame) = 0;
};

// Body bytes per text part: 16384 base64 characters.
inline constexpr size_t kApiTextChunk = 12'288;

class ChannelWriter final : public httpserver::ResponseWriter {
 public:
  ChannelWriter(ReplySink& sink, std::string id, bool binary) : sink_(sink), id_(std::move(id)), binary_(binary) {}

  httpserver::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override;
  bool Flush() override;
  // Sends the rest of the reply, once the handler has returned.
  void Finish();

 private:
  size_t Chunk() const;
  // Sends the first n buffered bytes as one chunk and drops them.
  void SendChunk(size_t n, bool last);
  // {"id":..,"status":..,"headers":{..}: the opening of a reply message,
  // status and headers only on the first.
  std::string Opening();

  ReplySink& sink_;
  const std::string id_;
  const bool binary_;
  httpserver::Headers header_;
  int status_ = 0;
  std::string buf_;
  uint32_t seq_ = 0;
  bool sent_ = false;
  bool alive_ = true;
};

}  // namespace tavrel::worker
