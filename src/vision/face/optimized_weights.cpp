#include "vision/face/optimized_weights.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "base/error.h"
#include "vision/models/wire.h"

namespace tavrel::vision::face {
namespace {

// Bytes per element of the ONNX types with a fixed size; 0 for the others.
size_t ElementSize(int64_t elem) {
  switch (elem) {
    case 2:
    case 3:
    case 9: return 1;  // uint8, int8, bool
    case 4:
    case 5:
    case 10:
    case 16: return 2;  // uint16, int16, float16, bfloat16
    case 1:
    case 6:
    case 12: return 4;  // float, int32, uint32
    case 7:
    case 11:
    case 13: return 8;  // int64, double, uint64
    default: return 0;
  }
}

uint64_t Number(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw Error(fmt::format("face: optimised model: bad number {:?}", text));
  }
  return v;
}

// The tensor's initializer when its data lies in the weights file.
std::optional<runtime::Initializer> External(const models::Msg& tensor, std::string_view weights) {
  constexpr int64_t kDims = 1, kType = 2, kName = 8, kExternalData = 13, kLocation = 14, kExternal = 1;
  const int at = tensor.Index(kLocation);
  if (at < 0 || tensor.f[size_t(at)].v != kExternal) return std::nullopt;
  runtime::Initializer init;
  init.name = std::string(tensor.Text(kName));
  uint64_t offset = 0, length = 0, count = 1;
  bool has_offset = false, has_length = false;
  for (const models::Field& f : tensor.f) {
    if (f.num == kDims) {
      if (f.wt != 0 || f.v > (uint64_t(1) << 40)) throw Error("face: optimised model: bad dimension");
      init.shape.push_back(int64_t(f.v));
      if (f.v != 0 && count > weights.size() / f.v) {
        throw Error("face: optimised model: tensor larger than its weights");
      }
      count *= f.v;
    } else if (f.num == kType && f.wt == 0) {
      init.elem = int(f.v);
    } else if (f.num == kExternalData && f.wt == 2) {
      const models::Msg entry = models::ParseMsg(f.b);
      const std::string_view key = entry.Text(1), value = entry.Text(2);
      if (key == "offset") offset = Number(value), has_offset = true;
      if (key == "length") length = Number(value), has_length = true;
    }
  }
  const size_t size = ElementSize(init.elem);
  if (size == 0) throw Error(fmt::format("face: optimised model: element type {}", init.elem));
  if (!has_offset) offset = 0;
  if (!has_length) length = count * size;
  if (length != count * size || offset > weights.size() || length > weights.size() - offset) {
    throw Error(fmt::format("face: optimised model: {:?} does not fit its weights", init.name));
  }
  init.bytes = std::as_bytes(std::span(weights.data() + offset, length));
  return init;
}

}  // namespace

std::vector<runtime::Initializer> WeightsOf(std::string_view model, std::string_view weights) {
  constexpr int64_t kGraph = 7, kInitializer = 5;
  std::vector<runtime::Initializer> found;
  try {
    const models::Msg graph = models::ParseMsg(models::ParseMsg(model).Text(kGraph));
    for (const models::Field& f : graph.f) {
      if (f.num != kInitializer || f.wt != 2) continue;
      if (auto init = External(models::ParseMsg(f.b), weights)) found.push_back(std::move(*init));
    }
  } catch (const Error& e) {
    if (std::string_view(e.what()).starts_with("face: ")) throw;
    throw Wrap("face: optimised model", e);
  }
  return found;
}

std::vector<std::unique_ptr<runtime::Session>> OpenSharingWeights(runtime::Runtime& rt, const std::string& name,
                                                                  std::vector<runtime::OptimizedModel> models) {
  // The weights files, kept while any session reads them; a model whose
  // file matches the first one's reads that one.
  auto held = std::make_shared<std::vector<std::string>>();
  held->reserve(models.size());
  std::vector<const std::string*> files;
  for (runtime::OptimizedModel& m : models) {
    if (!held->empty() && m.weights == held->front()) {
      files.push_back(&held->front());
    } else {
      held->push_back(std::move(m.weights));
      files.push_back(&held->back());
    }
    std::string().swap(m.weights);
  }
  std::vector<std::unique_ptr<runtime::Session>> sessions;
  for (size_t k = 0; k < models.size(); ++k) {
    runtime::SessionOptions so;
    so.initializers = WeightsOf(models[k].model, *files[k]);
    so.keep = held;
    sessions.push_back(runtime::NewOptimizedSession(rt, name, models[k].model, models[k].weights_name, *files[k], so));
  }
  return sessions;
}

}  // namespace tavrel::vision::face
