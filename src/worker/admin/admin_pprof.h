// GET /admin/v1/debug/pprof/{name}: diagnostic profiles of the worker
// process, on the admin socket only. "profile" is a CPU profile (gperftools'
// format, for pprof) taken for `seconds` (30 when missing or not positive,
// at most 120) or until the client goes, one at a time in the process;
// "heap" is the allocator's own report (glibc malloc_info XML), after
// returning free memory to the system with gc=1. Other names: 404.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "httpserver/handler.h"

namespace tavrel::worker {

// The CPU profile's length for the query value `seconds`.
std::chrono::seconds ProfileSeconds(const std::optional<std::string>& value);

// The profile is written to a 0600 temporary file in data_dir, sent back
// and removed.
void HandlePprof(const std::filesystem::path& data_dir, httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace tavrel::worker
