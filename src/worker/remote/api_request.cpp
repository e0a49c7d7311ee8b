#include "worker/remote/api_request.h"

#include <limits>

#include "base/json.h"
#include "worker/remote/api_frame.h"

namespace tavrel::worker {
namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && Space(t[i])) ++i;
  return i;
}

// The end of the string token that opens at i (one past its closing quote).
size_t StringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at i.
size_t ValueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return StringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = StringEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && !Space(t[i])) ++i;
  return i;
}

// The text of the last top-level member named key of a JSON object that
// has already parsed, as written.
std::string_view RawMember(std::string_view t, std::string_view key) {
  std::string_view found;
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return found;
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t key_end = StringEnd(t, i);
    const std::string name = json::Parse(t.substr(i, key_end - i)).get<std::string>();
    i = SkipSpace(t, key_end);
    if (i >= t.size() || t[i] != ':') break;
    const size_t start = SkipSpace(t, i + 1);
    const size_t end = ValueEnd(t, start);
    if (name == key) found = t.substr(start, end - start);
    i = SkipSpace(t, end);
    if (i >= t.size() || t[i] != ',') break;
    i = SkipSpace(t, i + 1);
  }
  return found;
}

template <typename T>
std::optional<T> Member(const json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

std::optional<ApiRequest> ReadApiRequest(std::string_view text) {
  if (text.size() > kApiTextMax) return std::nullopt;
  try {
    const json::Json obj = json::Parse(text);
    if (!obj.is_object()) return std::nullopt;
    ApiRequest r;
    r.type = Member<std::string>(obj, "type").value_or("");
    r.id = Member<std::string>(obj, "id").value_or("");
    if (r.id.size() > kApiIdMax) return std::nullopt;
    r.method = Member<std::string>(obj, "method").value_or("");
    r.path = Member<std::string>(obj, "path").value_or("");
    if (auto it = obj.find("headers"); it != obj.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      for (const auto& [name, value] : it->items()) r.headers.emplace_back(name, value.get<std::string>());
    }
    if (auto it = obj.find("body"); it != obj.end() && !it->is_null()) {
      if (it->is_string()) {
        r.body_kind = ApiRequest::Body::kBase64;
        r.body = it->get<std::string>();
      } else {
        r.body_kind = ApiRequest::Body::kJson;
        r.body = std::string(RawMember(text, "body"));
      }
    }
    if (auto it = obj.find("seq"); it != obj.end() && !it->is_null()) {
      if (!it->is_number_integer()) return std::nullopt;
      const int64_t seq = json::AsInt64(*it, "seq");
      if (seq < 0 || seq > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      r.seq = static_cast<uint32_t>(seq);
    }
    r.last = Member<bool>(obj, "last");
    r.signature = Member<std::string>(obj, "signature").value_or("");
    r.viewer_sig = Member<std::string>(obj, "viewer_sig").value_or("");
    r.binary = Member<bool>(obj, "binary").value_or(false);
    return r;
  } catch (const std::exception&) {
    // A wrong type anywhere: not a request message.
    return std::nullopt;
  }
}

std::optional<base::Bytes> ApiRequestBody(const ApiRequest& r) {
  switch (r.body_kind) {
    case ApiRequest::Body::kNone:
      return base::Bytes{};
    case ApiRequest::Body::kJson:
      return base::Bytes(r.body.begin(), r.body.end());
    case ApiRequest::Body::kBase64:
      if (auto b = base::Base64Decode(r.body)) return b;
      return base::Base64UrlDecode(r.body);
  }
  return std::nullopt;
}

}  // namespace tavrel::worker
