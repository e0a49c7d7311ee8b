#include "testkit/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavrel::testkit {

PageServer::PageServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("page server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) Serve(fd);
    }
  });
}

PageServer::~PageServer() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void PageServer::Serve(int fd) {
  std::string in;
  char buf[8192];
  size_t header_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = in.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      size_t cl = in.find("Content-Length:");
      if (cl == std::string::npos) cl = in.find("content-length:");
      want = cl != std::string::npos && cl < header_end ? std::stoul(in.substr(cl + 15)) : 0;
    }
    if (in.size() >= header_end + 4 + want) break;
  }
  if (header_end != std::string::npos) {
    std::string method = in.substr(0, in.find(' '));
    size_t path_start = method.size() + 1;
    std::string path = in.substr(path_start, in.find(' ', path_start) - path_start);
    std::string body = in.substr(header_end + 4, want);
    std::string reply = handler_(method, path, body);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(path == "/" ? "text/html" : "text/plain") +
                       "\r\nContent-Length: " + std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n";
    std::string out = head + reply;
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = write(fd, out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  close(fd);
}

}  // namespace tavrel::testkit
