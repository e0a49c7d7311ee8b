// What both detector families do around their model (inside the package):
// open a session and check its contract, and run one picture on a square
// canvas taken from a pool.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vision/face/detection.h"
#include "vision/face/planes.h"
#include "vision/runtime/session.h"

namespace tavrel::vision::face {

// NewSession with the options' provider and cache directory and the given
// free dimensions; when fits says no, the session is closed again and
// Error(refusal) thrown.
std::unique_ptr<runtime::Session> OpenChecked(runtime::Runtime& rt, const std::string& path, const DetectorOptions& opt,
                                              std::map<std::string, int64_t> free_dims,
                                              const std::function<bool(const runtime::Session&)>& fits,
                                              const std::string& refusal);

// The picture fitted and painted on a size x size canvas (taken from pool
// and given back), the session run, and decode called with the
// outputs and the fit; the outputs go back to the session's pool. The run's
// failure is thrown unchanged.
std::vector<Detection> RunCanvas(
    runtime::Session& s, CanvasPool& pool, const img::RGB& pic, int64_t size, const PlaneFormat& fmt,
    const std::function<std::vector<Detection>(const std::vector<runtime::Tensor>&, const Fit&)>& decode);

}  // namespace tavrel::vision::face
