// One plain HTTP/1.1 exchange over a data directory's admin socket: the
// request the console commands and the desktop host both send. It only
// moves bytes; each caller reads the status and body its own way.
//
// The connection is made through DialAdmin, so the server's account is
// checked before a byte is sent. One connection per exchange, closed on
// every path. Safe to call from any thread; exchanges share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::platform {

// The exchange failed after the connection was made: written request
// refused, no reply head, or the time limit reached.
inline constexpr Sentinel kErrAdminExchange{"admin channel: exchange failed"};

// Reply bodies past this are cut here (the rest is never read).
inline constexpr size_t kAdminReplyLimit = 4 * 1024 * 1024;
// The whole exchange, connection and reply included.
inline constexpr std::chrono::seconds kAdminRequestLimit{120};
// How long the connection may take before the worker counts as absent.
inline constexpr std::chrono::seconds kAdminDialLimit{1};

struct AdminReply {
  int status = 0;
  std::string body;  // at most kAdminReplyLimit bytes
  // What is in `body` is not the whole reply: it was longer than
  // kAdminReplyLimit (too_large), or the connection ended before its end.
  bool cut = false;
  bool too_large = false;
};

// Sends method and target (a path beginning "/admin/v1/", with any query)
// with json_body as an application/json body (none when absent). Throws
// kErrNoAdmin when nothing listens within kAdminDialLimit,
// kErrAdminImpostor for a server of an untrusted account, and
// kErrAdminExchange (detailed) for a failure after the connection.
AdminReply AdminExchange(const std::filesystem::path& data_dir, std::string_view method, std::string_view target,
                         const std::optional<std::string>& json_body);

}  // namespace tavrel::platform
