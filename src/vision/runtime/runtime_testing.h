// Test helpers: the real ONNX Runtime library and the tiny models that
// python3-onnx builds for the runtime tests. Included by tests only.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <map>
#include <memory>
#include <mutex>

namespace tavrel::vision::runtime::testing {

// The library path from TAVREL_ORT_LIB, defaulting to the copy scripts/setup
// unpacks; "" when the file is absent.
inline std::string OrtLibrary() {
  setenv("TAVREL_ORT_LIB", TAVREL_TEST_ORT_LIB, /*overwrite=*/0);
  const std::string path = std::getenv("TAVREL_ORT_LIB");
  return std::filesystem::exists(path) ? path : "";
}

// Why a vision test cannot run: the library it looked for and how to get it.
inline std::string MissingOrt() {
  OrtLibrary();
  return std::string("ONNX Runtime is missing: no library at ") + std::getenv("TAVREL_ORT_LIB") +
         " (TAVREL_ORT_LIB). Run scripts/setup, which installs npm when needed and unpacks libonnxruntime.so.1 "
         "from the npm package onnxruntime-node into third_party/onnxruntime, or set TAVREL_ORT_LIB to a copy.";
}

// The bytes malloc has handed out and not had back.
inline size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The intermediate tensor of the "wide_middle" model: 4096 x 4096 floats.
inline constexpr size_t kWideMiddleBytes = size_t{4096} * 4096 * sizeof(float);

// A folder of freshly built test models, made once per process and removed
// at exit.
// One folder per script: a package passes its own python3-onnx script (run
// as `/usr/bin/python3 <script> <dir>`); the default is the runtime's. A
// script writes its stand-ins for catalogue models under the catalogue's
// file names, so models::Path finds them as in production.
inline const std::filesystem::path& ModelDir(const std::string& script = TAVREL_TESTDATA "/make_models.py") {
  struct Dir {
    std::filesystem::path path;
    explicit Dir(const std::string& script) {
      char tmpl[] = "/tmp/tavrel-models-XXXXXX";
      path = mkdtemp(tmpl);
      const std::string cmd = "/usr/bin/python3 " + script + " " + path.string();
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error(script + " failed (is python3-onnx installed?)");
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Dir>> dirs;
  std::lock_guard lock(mu);
  std::unique_ptr<Dir>& dir = dirs[script];
  if (!dir) dir = std::make_unique<Dir>(script);
  return dir->path;
}

// The text of the exception f throws, or "(no error)".
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

inline std::string Model(const std::string& name) { return (ModelDir() / (name + ".onnx")).string(); }

}  // namespace tavrel::vision::runtime::testing

// Declares var as the ONNX Runtime library's path, or fails the test (a
// fatal failure: it returns) naming what is missing and how to get it.
// Vision tests never skip, so a machine without the library cannot pass
// them unnoticed.
#define TAVREL_REQUIRE_ORT(var)                                             \
  const std::string var = ::tavrel::vision::runtime::testing::OrtLibrary(); \
  if (var.empty()) GTEST_FAIL() << ::tavrel::vision::runtime::testing::MissingOrt()
