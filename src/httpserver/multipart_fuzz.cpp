// Fuzz entry: a form body as a server hands it over. The first line is the
// Content-Type (a leading "!" marks a body cut at the route's limit), the
// rest the body. Every part must lie inside the body, in order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpserver/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::httpserver;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view type = input.substr(0, nl);
  const std::string_view body = input.substr(nl + 1);
  const bool cut = type.starts_with('!');
  if (cut) type.remove_prefix(1);
  const auto boundary = FormBoundary(type);
  if (!boundary) return 0;
  FormReader reader(body, *boundary, cut);
  FormPart part;
  const char* last = body.data();
  for (size_t i = 0; i <= body.size(); ++i) {
    const FormStatus s = reader.Next(part);
    if (s == FormStatus::kPart || (s == FormStatus::kCut && !part.name.empty())) {
      for (std::string_view v : {part.name, part.filename, part.content_type, part.body}) {
        if (!v.empty() && (v.data() < body.data() || v.data() + v.size() > body.data() + body.size())) {
          __builtin_trap();
        }
      }
      if (part.body.data() < last) __builtin_trap();
      last = part.body.data() + part.body.size();
    }
    if (s == FormStatus::kCut && !cut) __builtin_trap();  // only a cut body ends inside a part
    if (s != FormStatus::kPart) {
      if (reader.Next(part) != s) __builtin_trap();  // the reader stays where it stopped
      return 0;
    }
  }
  __builtin_trap();  // every part consumes bytes, so the loop ends
}
