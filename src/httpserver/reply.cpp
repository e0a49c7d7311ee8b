#include "httpserver/reply.h"

#include "base/log.h"
#include "base/text.h"
#include "httpserver/wire.h"

namespace tavrel::httpserver {
namespace {

// Whether a Content-Type names exactly application/json; parameters are
// ignored but must be well formed (name=value), as a media type parser
// would insist.
bool IsJsonMediaType(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (!EqualFold(base::Trim(content_type.substr(0, semi)), "application/json")) return false;
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    std::string_view param = base::Trim(content_type.substr(0, semi));
    if (param.empty() && semi == std::string_view::npos) break;
    auto eq = param.find('=');
    if (eq == 0 || eq == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

void WriteJsonText(ResponseWriter& w, int status, std::string text) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  text += '\n';
  w.Write(text);
}

void WriteJson(ResponseWriter& w, int status, const json::Json& value) { WriteJsonText(w, status, json::Dump(value)); }

void WriteOrderedJson(ResponseWriter& w, int status, const json::OrderedJson& value) {
  WriteJsonText(w, status, json::Dump(value));
}

namespace {

// Ordered: clients and logs read code and message first, then the extras.
json::OrderedJson ErrorObject(std::string_view code, std::string_view message) {
  return {{"code", code}, {"message", message}};
}

std::string ErrorText(json::OrderedJson error) {
  return json::Dump(json::OrderedJson{{"error", std::move(error)}}) + "\n";
}

}  // namespace

void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message,
                const json::Json& extra) {
  json::OrderedJson error = ErrorObject(code, message);
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) error[key] = json::OrderedJson(value);
  }
  if (auto it = error.find("retry_after"); it != error.end() && it->is_number_integer()) {
    w.Header().Set("Retry-After", it->dump());
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(ErrorText(std::move(error)));
}

std::string RefusalBytes(int status, std::string_view code, std::string_view message, bool head) {
  const std::string body = ErrorText(ErrorObject(code, message));
  Headers headers;
  headers.Set("Content-Type", "application/json; charset=utf-8");
  std::string out = Head(status, headers, "Content-Length: " + std::to_string(body.size()) + "\r\n", true);
  if (!head) out += body;
  return out;
}

bool Decode(ResponseWriter& w, const Request& r, const std::function<void(const json::Json&)>& read,
            bool allow_empty) {
  if (r.BodyTooLarge()) {
    WriteError(w, 413, "too_large", "request body too large");
    return false;
  }
  const std::string& body = r.Body();
  if (body.empty() && allow_empty) return true;
  if (!IsJsonMediaType(r.headers.Value("Content-Type"))) {
    WriteError(w, 415, "unsupported_media_type", "Content-Type must be application/json");
    return false;
  }
  json::Json value;
  try {
    // No JSON text holds a raw NUL, and the parser would take one for the
    // end of the input and miss what follows.
    if (body.find('\0') != std::string::npos) throw json::DecodeError("json: NUL byte in the text");
    value = json::Parse(body);
  } catch (const json::DecodeError&) {
    WriteError(w, 400, "bad_json", "request body is not valid JSON");
    return false;
  }
  try {
    read(value);
  } catch (const json::DecodeError&) {
    WriteError(w, 422, "invalid_request", "unknown field or wrong type in the request");
    return false;
  }
  return true;
}

void InternalError(ResponseWriter& w, std::string_view where, const std::exception& e) {
  log::Error("internal error", {{"where", where}, {"kind", ErrKind(e)}});
  WriteError(w, 500, "internal", "internal error");
}

std::string ErrKind(const std::exception& e) { return KindOf(e); }

}  // namespace tavrel::httpserver
