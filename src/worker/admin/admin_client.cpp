#include "worker/admin/admin_client.h"

#include <optional>

#include "platform/admin_exchange.h"
#include "platform/admin_socket.h"

namespace tavrel::worker {

namespace {

Error Channel(std::string_view what) { return Error("admin channel: " + std::string(what)); }

}  // namespace

AdminError::AdminError(int status, std::string code, std::string message)
    : ReplyError(message + " (" + code + ")", "admin", status, code, message) {}

json::Json AdminDo(const std::filesystem::path& data_dir, std::string_view method, std::string_view path,
                   const json::Json& body) {
  platform::AdminReply reply;
  try {
    reply = platform::AdminExchange(data_dir, method, path,
                                    body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()));
  } catch (const Error& e) {
    if (e.Is(platform::kErrNoAdmin)) throw Error(kErrNoWorker);
    if (e.Is(platform::kErrAdminExchange)) throw;
    throw Wrap("admin channel", e);
  }
  if (reply.status < 300) {
    // A success must arrive whole: half a reply is no result.
    if (reply.cut) throw Channel(reply.too_large ? "reply larger than 4 MiB" : "reply cut short");
    if (reply.body.empty()) return nullptr;
    try {
      return json::Parse(reply.body);
    } catch (const std::exception& e) {
      throw Wrap("admin channel: reply", e);
    }
  }
  std::string code, message;
  try {
    auto parsed = json::Parse(reply.body);
    const auto& err = parsed.at("error");
    if (err.contains("code") && err["code"].is_string()) code = err["code"].get<std::string>();
    if (err.contains("message") && err["message"].is_string()) message = err["message"].get<std::string>();
  } catch (const std::exception&) {
    // An error reply that is not the error object still carries its status.
  }
  throw AdminError(reply.status, std::move(code), std::move(message));
}

}  // namespace tavrel::worker
