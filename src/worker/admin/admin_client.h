// The admin channel's client: one HTTP/1.1 request per connection over the
// data directory's admin socket, as the console commands and the desktop
// host use it. The server's account is checked before anything is sent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "platform/admin_exchange.h"

namespace tavrel::worker {

// Nothing answers on the data directory's admin socket; nothing was sent.
// Commands test it by identity and then do the work themselves.
inline constexpr Sentinel kErrNoWorker{"no worker is running on this data directory"};

// The worker answered with a status of 300 or more. Its text is
// "<message> (<code>)".
class AdminError : public ReplyError {
 public:
  AdminError(int status, std::string code, std::string message);
};

// Replies past this many bytes are refused; the whole exchange, reply
// included, has 120 s.
using platform::kAdminReplyLimit;
using platform::kAdminRequestLimit;

// Sends method and path (beginning "/admin/v1/") with body as JSON (none
// when null) and returns the reply's JSON (null for an empty reply).
// Throws Error(kErrNoWorker) when nothing listens, AdminError for a worker's
// error reply, and "admin channel: ..." for a server of another account, a
// failed or timed-out exchange, or a success whose body is cut short, too
// large or not JSON.
json::Json AdminDo(const std::filesystem::path& data_dir, std::string_view method, std::string_view path,
                   const json::Json& body = nullptr);

}  // namespace tavrel::worker
