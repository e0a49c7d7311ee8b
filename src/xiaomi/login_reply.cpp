#include "xiaomi/login_reply.h"

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "httpclient/request.h"

namespace tavrel::xiaomi {
namespace {

// Refusal descriptions are shown to the owner; a long one is cut.
constexpr size_t kMaxDesc = 200;

}  // namespace

json::Json ReadLoginResponse(std::string_view body) {
  if (body.size() <= 10 || !body.starts_with(kLoginPrefix))
    throw Error("xiaomi: the account service answered without its reply prefix");
  json::Json reply = json::Parse(body.substr(kLoginPrefix.size()));
  if (!reply.is_object()) throw json::DecodeError("xiaomi: the account service's reply is not a JSON object");
  return reply;
}

std::string TextField(const json::Json& reply, std::string_view key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t IntField(const json::Json& reply, std::string_view key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string RefusedText(const json::Json& reply) {
  std::string desc = TextField(reply, "desc");
  if (desc.size() > kMaxDesc) desc.resize(kMaxDesc);
  std::string text = "xiaomi: the account service refused the step: code " + std::to_string(IntField(reply, "code"));
  if (!desc.empty()) text += ": " + desc;
  return text;
}

std::optional<std::string> SetCookie(const httpclient::Reply& reply, std::string_view name) {
  for (const auto& line : reply.Headers("Set-Cookie")) {
    std::string_view pair = std::string_view(line).substr(0, line.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || base::Trim(pair.substr(0, eq)) != name) continue;
    std::string_view value = base::Trim(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> PragmaSecurity(std::string_view value) {
  json::Json doc;
  try {
    doc = json::Parse(value);
  } catch (const json::DecodeError&) {
    throw Error("xiaomi: malformed Extension-Pragma header");
  }
  if (!doc.is_object()) throw Error("xiaomi: malformed Extension-Pragma header");
  auto it = doc.find("ssecurity");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tavrel::xiaomi
