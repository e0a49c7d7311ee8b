// A tiny HTTP/1.1 server for browser tests: serves one page and takes the
// page's reports (POST bodies). Listens on 127.0.0.1 of the network
// namespace of the thread that creates it; one request per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace tavrel::testkit {

class PageServer {
 public:
  // Returns the reply body for (method, path, body); the reply is
  // text/html for "/", text/plain otherwise.
  using Handler = std::function<std::string(const std::string& method, const std::string& path, const std::string& body)>;

  explicit PageServer(Handler handler);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve(int fd);
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavrel::testkit
