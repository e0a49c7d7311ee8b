// The development page of serve -dev: a small test page on 127.0.0.1 for
// signing in to Mi Home, listing its cameras and watching one live in a
// browser on this machine, without the app, pairing or certificates.
//
// Being a test page does not make it open to anyone: it listens on
// 127.0.0.1 only, every request must carry the random token printed once
// on the console (the "token" query or "Authorization: Bearer"), compared
// in constant time, and the Host must be 127.0.0.1 or localhost with the
// page's port, so a web site a local browser visits cannot reach it
// through DNS rebinding. Bodies are at most 1 MiB; the header and read
// time-outs are the other listeners'.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrel::live {
class Stream;
}

namespace tavrel::cmd {

// The WebRTC engine's offer/answer for one stream (live::RtcEngine's
// Exchange): the answer SDP, or a throw (kErrCodecsNotMatched gives 415).
using ExchangeFn = std::function<std::string(std::shared_ptr<live::Stream>, std::string_view offer)>;

class DevPage {
 public:
  // Signs in from the session file when it can, listens on 127.0.0.1:port
  // (0: any free port) and serves on threads of its own until destroyed.
  // Throws the listen error.
  static std::unique_ptr<DevPage> Start(uint16_t port, const std::filesystem::path& data,
                                        const std::filesystem::path& session, ExchangeFn exchange);
  ~DevPage();
  DevPage(const DevPage&) = delete;
  DevPage& operator=(const DevPage&) = delete;

  uint16_t port() const;
  // Shown once on the console; never logged.
  const std::string& token() const;

  struct Impl;

 private:
  explicit DevPage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::cmd
