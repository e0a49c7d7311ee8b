// Fuzz entry point: the stored model, graph and training status readers over
// untrusted bytes, and the writers' round trip of whatever they accept. The
// first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "vision/xcam/graph_json.h"
#include "vision/xcam/json_fields.h"
#include "vision/xcam/model_json.h"
#include "vision/xcam/status.h"

using namespace tavrel::xcam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool quiet = (tavrel::log::SetSink([](std::string_view) {}), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] == 'g') {
      std::string once = WriteGraph(ReadGraph(text));
      if (WriteGraph(ReadGraph(once)) != once) __builtin_trap();
    } else if (data[0] == 's') {
      std::string once = tavrel::json::Dump(StatusJson(StatusFromJson(ParseRecord("status", text, kMaxModelText))));
      if (tavrel::json::Dump(StatusJson(StatusFromJson(tavrel::json::Parse(once)))) != once) __builtin_trap();
    } else {
      Model m = ReadModel(text);
      std::string once = WriteModel(m);
      if (WriteModel(ReadModel(once)) != once) __builtin_trap();
      // A model the reader accepts scores without reading out of range.
      Desc d;
      d.views["all"] = Block{std::vector<float>(size_t(m.deep_dim), 0.5f),
                             std::vector<float>(size_t(m.col_dim), 0.5f),
                             {1, 1, 1, 1, 1, 1},
                             1};
      d.main = "all";
      Emb e = m.Embed(d, "cam");
      (void)m.Prob(e, e);
    }
  } catch (const tavrel::Error&) {
  }
  return 0;
}
