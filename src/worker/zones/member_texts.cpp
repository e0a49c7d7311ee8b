#include "worker/zones/member_texts.h"

#include <algorithm>

namespace tavrel::worker {

MemberTexts MemberTextsOf(const json::Json& object) {
  MemberTexts out;
  if (!object.is_object()) return out;
  out.reserve(object.size());
  for (const auto& [key, value] : object.items()) out.emplace_back(key, json::Dump(value));
  return out;
}

MemberTexts MemberTextsOf(const json::OrderedJson& object) {
  MemberTexts out;
  if (!object.is_object()) return out;
  out.reserve(object.size());
  for (const auto& [key, value] : object.items()) {
    out.emplace_back(key, std::string());
    json::AppendDumpSorted(out.back().second, value);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void AppendObjectText(std::string& out, const MemberTexts& fixed, const json::Json& more) {
  // Both lists are in key order (the object's own), so one merge writes
  // the members in the order the whole object would hold them.
  out += '{';
  bool first = true;
  auto put = [&](const std::string& key, const std::string& text) {
    if (!first) out += ',';
    first = false;
    out += json::Dump(json::Json(key));
    out += ':';
    out += text;
  };
  auto it = fixed.begin();
  if (more.is_object()) {
    for (const auto& [key, value] : more.items()) {
      for (; it != fixed.end() && it->first < key; ++it) put(it->first, it->second);
      if (it != fixed.end() && it->first == key) ++it;
      put(key, json::Dump(value));
    }
  }
  for (; it != fixed.end(); ++it) put(it->first, it->second);
  out += '}';
}

}  // namespace tavrel::worker
