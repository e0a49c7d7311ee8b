// Fuzz entry point: event rows of any content (as a damaged or foreign
// database could hold them) made into event objects, which must always
// print and parse back with their 19 keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "analysis/event_json.h"
#include "base/json.h"

using namespace tavrel;

namespace {

// Fields are cut from the input at NUL bytes; numbers take 8 bytes each.
class Fields {
 public:
  Fields(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  std::string Text() {
    size_t end = rest_.find('\0');
    std::string out(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }
  int64_t Int() {
    int64_t v = 0;
    const size_t n = std::min(sizeof v, rest_.size());
    std::memcpy(&v, rest_.data(), n);
    rest_.remove_prefix(n);
    return v;
  }

 private:
  std::string_view rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fields f(data, size);
  store::Event e;
  e.id = f.Text();
  e.kind = f.Text();
  e.did = f.Text();
  e.label = f.Text();
  e.person_id = f.Text();
  e.identity = f.Text();
  e.snapshot = f.Text();
  for (std::string g = f.Text(); !g.empty(); g = f.Text()) e.group_ids.push_back(g);
  e.start_ms = f.Int();
  e.end_ms = f.Int();
  const int64_t bits = f.Int();
  float confidence = 0;
  std::memcpy(&confidence, &bits, sizeof confidence);
  e.confidence = confidence;
  e.open = bits & (int64_t{1} << 32);
  e.masked = bits & (int64_t{1} << 33);
  e.pinned = bits & (int64_t{1} << 34);
  auto name = [&](const std::string& id) { return id.size() % 2 ? id : std::string(); };
  json::Json out = json::Parse(json::Dump(analysis::EventJSON(e, nullptr, name, name)));
  if (!out.is_object() || out.size() != 19 || !out["groups"].is_array()) std::abort();
  return 0;
}
