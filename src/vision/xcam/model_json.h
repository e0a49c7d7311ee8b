// The stored JSON form of a pair model, and its strict reader.
//
// Stored models come back from disk, so the reader trusts nothing: it
// refuses (throws tavrel::Error "xcam: model: ...") any version but 3, an
// unknown kind, unknown keys, wrong types, non-finite numbers, weights other
// than 9 or feature means other than 8 in a learned model, projection rows
// of another length than deep_dim or col_dim, camera means of another
// length, a use pattern other than its kind's, and more than the bounds
// below. A model it returns is safe to score with. Pure functions; any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "vision/xcam/model.h"

namespace tavrel::xcam {

// Bounds far above any home's figures: cameras with means, projection rows,
// entries of a bias map, and the text of one model.
inline constexpr size_t kMaxCameras = 256;
inline constexpr size_t kMaxRows = 1024;
inline constexpr size_t kMaxBiases = 65536;
inline constexpr size_t kMaxModelText = 8 << 20;

json::OrderedJson ModelJson(const Model& m);
std::string WriteModel(const Model& m);

Model ModelFromJson(const json::Json& v);
Model ReadModel(std::string_view text);

json::OrderedJson OperatingPointJson(const OperatingPoint& p);
OperatingPoint OperatingPointFromJson(const json::Json& v);

}  // namespace tavrel::xcam
