// The catalogue of model files the vision code uses, where they live in the
// models directory, and the pinned ONNX Runtime build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::vision::models {

struct Asset {
  std::string name;          // what callers pass to Path and Fetch
  std::string file;          // file name in the models directory
  std::string url;           // download address
  std::string sha256;        // of the download (the whole archive with member), or of the made file
  int64_t size = 0;          // of the download, or of the made float16 file
  std::string license, source, code_license, commercial, use;
  std::string member;        // the zip entry that becomes file; "" for a plain download
  std::string member_sha256; // of that entry; "" = not compared
  bool optional = false;     // fetched only for "all"
  std::string convert;       // outside conversion command arguments; "{dir}" = models directory
  std::string fp16_of;       // the asset this one is the float16 conversion of

  // The checksum the installed file must have.
  const std::string& Want() const { return member_sha256.empty() ? sha256 : member_sha256; }
};

// The pinned ONNX Runtime release.
inline constexpr const char* kRuntimeVersion = "1.32.0";

// The catalogue in order, then the runtime asset when this platform has one.
const std::vector<Asset>& Catalog();
// The runtime asset of this platform; throws "models: no pinned ONNX Runtime
// build for this platform; install it and set TAVREL_ORT_LIB".
Asset RuntimeAsset();
std::optional<Asset> Lookup(const std::string& name);

// TAVREL_MODELS, else the user's cache folder + tavrel/models, else the
// temporary folder + tavrel/models.
std::string DefaultDir();
// dir/file of the named asset when the file exists; throws "models: unknown
// asset \"x\"" or "models: <file> is not in <dir> (run `tavrel models fetch`)".
std::string Path(const std::string& dir, const std::string& name);
// TAVREL_ORT_LIB unchanged when set; else Path of "onnxruntime".
std::string RuntimeLibrary(const std::string& dir);

}  // namespace tavrel::vision::models
