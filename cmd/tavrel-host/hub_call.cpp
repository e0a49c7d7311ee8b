#include "hub_call.h"

#include "api_error.h"
#include "platform/admin_exchange.h"

namespace tavrel::host {
namespace {

// The hub's error object; anything of another shape leaves the fields empty.
ApiError HubError(int status, const std::string& body) {
  std::string code, message;
  int64_t retry_after = 0;
  try {
    const json::Json reply = json::Parse(body);
    const json::Json* err = reply.is_object() && reply.contains("error") ? &reply["error"] : nullptr;
    if (err != nullptr && err->is_object()) {
      if (auto it = err->find("code"); it != err->end() && it->is_string()) code = it->get<std::string>();
      if (auto it = err->find("message"); it != err->end() && it->is_string()) message = it->get<std::string>();
      if (auto it = err->find("retry_after"); it != err->end() && it->is_number_integer()) {
        retry_after = it->get<int64_t>();
      }
    }
  } catch (const std::exception&) {
    // Not the error object: only the status is known.
  }
  if (code.empty()) code = "http_" + std::to_string(status);
  return ApiError(std::move(code), std::move(message), retry_after);
}

}  // namespace

json::Json HubCall(const std::filesystem::path& data_dir, std::string_view method, std::string_view path,
                   const std::optional<json::Json>& body) {
  platform::AdminReply reply;
  try {
    reply =
        platform::AdminExchange(data_dir, method, path, body ? std::optional<std::string>(body->dump()) : std::nullopt);
  } catch (const std::exception&) {
    // Absent, impostor, dropped or timed out: to the page the hub is not
    // there, and it finds out afresh on the next call.
    throw NotRunning();
  }
  if (reply.status >= 300) throw HubError(reply.status, reply.body);
  // Half a reply is no result, even when what arrived happens to parse.
  if (reply.cut)
    throw Error(reply.too_large ? "admin channel: reply larger than 4 MiB" : "admin channel: reply cut short");
  if (reply.body.empty()) return nullptr;
  try {
    return json::Parse(reply.body);
  } catch (const std::exception& e) {
    throw Wrap("admin channel: reply", e);
  }
}

}  // namespace tavrel::host
