// A client that takes every byte of a reply and keeps none: benchmarks of
// large replies measure the handler, not a copy of its body.
#pragma once

#include <cstdint>
#include <string_view>

#include "httpserver/response.h"

namespace tavrel::bench {

class Discard : public httpserver::ResponseWriter {
 public:
  httpserver::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    bytes += data.size();
  }
  bool Flush() override { return true; }
  uint64_t bytes = 0;
  int status_ = 0;

 private:
  httpserver::Headers headers_;
};

}  // namespace tavrel::bench
