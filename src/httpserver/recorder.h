// A ResponseWriter that keeps the reply in memory: for handler tests and
// for carrying API replies over other channels than HTTP.
#pragma once

#include <string>

#include "httpserver/response.h"

namespace tavrel::httpserver {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
  }
  bool Flush() override { return true; }

  // 200 when the handler set none, as a server would answer.
  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace tavrel::httpserver
