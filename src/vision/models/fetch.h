// Fetching catalogue assets into the models directory: downloads checked
// against pinned sizes and SHA-256 digests, single zip members extracted to
// fixed names, float16 models made locally, and a ".sha256" side-car beside
// every verified file. A target is only ever replaced by a rename after all
// checks pass; temporary files (".download-*", ".extract-*", "*.part") never
// stay behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <vector>

#include "vision/models/catalog.h"

namespace tavrel::vision::models {

// Bytes done, bytes expected, and the asset; called on the fetching task.
using Progress = std::function<void(int64_t done, int64_t total, const Asset& asset)>;

struct FetchOptions {
  std::stop_token stop;      // ends downloads early, leaving nothing behind
  Progress progress{};
  std::ostream* notes = nullptr;  // where the missing-runtime note goes; null: standard error
  // A download that moves no byte for this long (connecting included) fails
  // as a time-out, rather than waiting out its 30 minutes.
  std::chrono::seconds stall{30};
};

// The assets that names select from the catalogue: none or "all" the whole
// catalogue (the optional ones only for "all"), else each name in order.
// Throws "models: unknown asset \"x\"" before anything is fetched.
std::vector<Asset> SelectAssets(const std::vector<Asset>& catalog, const std::vector<std::string>& names);

// Fetches the named assets of Catalog() into dir. Failures of assets that
// must be converted outside the hub are collected and reported together at
// the end; any other failure ends the fetch with "models: <name>: ...".
void Fetch(const std::string& dir, const std::vector<std::string>& names, const FetchOptions& opt = {});
// The same over another catalogue.
void FetchFrom(const std::vector<Asset>& catalog, const std::string& dir, const std::vector<std::string>& names,
               const FetchOptions& opt = {});

}  // namespace tavrel::vision::models
