// The weights of an optimised model (runtime::Optimize) as initializers,
// and the sharing of the weights that several optimisations of one model
// hold alike.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vision/runtime/session.h"

namespace tavrel::vision::face {

// Every initializer the model keeps in its weights file, in model order,
// its bytes a view into weights. Throws Error("face: optimised model: ...")
// for a model that is not well formed, an element type without a fixed
// size, or data that does not fit its shape or lies outside weights.
std::vector<runtime::Initializer> WeightsOf(std::string_view model, std::string_view weights);

// One model optimised for several options, opened with its weights held
// once: sessions[k] opens models[k], reading models[0]'s weights when
// models[k]'s are the same bytes. Throws WeightsOf's errors or
// NewOptimizedSession's.
std::vector<std::unique_ptr<runtime::Session>> OpenSharingWeights(runtime::Runtime& rt, const std::string& name,
                                                                  std::vector<runtime::OptimizedModel> models);

}  // namespace tavrel::vision::face
