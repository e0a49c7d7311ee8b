// The look models file: the trained day and body models, the camera
// transition graph and the training status, as one sealed JSON object
// {"day", "body", "graph", "stats"}, each left out when absent.
//
// ReadSaved trusts nothing: it refuses (throws tavrel::Error "xcam: models:
// ..." or the member reader's own error) anything but an object of those
// members, a day or body member that is not a model of its kind, a graph
// the graph reader refuses, a status that is not an object, and more than
// kMaxModelsFile bytes. A day or body model whose "version" is not 3 is
// dropped, as if absent, and the rest kept: an older training's figures stay
// readable and the look service trains again. Pure functions; any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json_fwd.h"
#include "vision/xcam/graph.h"
#include "vision/xcam/model.h"

namespace tavrel::xcam {

// Two models and a graph at their readers' bounds, with room to spare.
inline constexpr size_t kMaxModelsFile = 64 << 20;

struct Saved {
  std::shared_ptr<const Model> day;   // null: none
  std::shared_ptr<const Model> body;  // null: none
  std::shared_ptr<const Graph> graph;
  // The training status as the validation code wrote it (a JSON object),
  // kept as it is; null: none.
  std::shared_ptr<const json::Json> stats;
};

std::string WriteSaved(const Saved& s);
Saved ReadSaved(std::string_view text);

// The file's content: WriteSaved sealed under the models key of gallery_key
// with the models label as additional data. Throws kErrNoKey for an empty
// key.
base::Bytes SealModels(std::span<const uint8_t> gallery_key, const Saved& s);
// Throws kErrNoKey, kErrSealedTooShort, kErrNotAuthentic (another key, a
// changed or cut file) and ReadSaved's errors.
Saved OpenModels(std::span<const uint8_t> gallery_key, std::span<const uint8_t> sealed);

}  // namespace tavrel::xcam
