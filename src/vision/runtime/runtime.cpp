#include "vision/runtime/runtime.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <memory>

#include "base/error.h"

namespace tavrel::vision::runtime {
namespace {

std::mutex load_mu;
// At most one entry; entries live until the process ends.
std::map<std::string, Runtime*>& Loaded() {
  static auto* loaded = new std::map<std::string, Runtime*>;
  return *loaded;
}

std::string Owned(const char* text) { return text ? text : ""; }

}  // namespace

void Runtime::Check(ort::Status* status) const {
  if (status == nullptr) return;
  std::string message = Owned(f_.getErrorMessage(status));
  f_.releaseStatus(status);
  throw Error("onnxruntime: " + message, "onnxruntime");
}

std::vector<std::string> Runtime::Providers() const {
  char** list = nullptr;
  int count = 0;
  if (ort::Status* st = f_.getProviders(&list, &count)) {
    f_.releaseStatus(st);
    return {};
  }
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(Owned(list[i]));
  try {
    Check(f_.releaseProviders(list, count));
  } catch (const Error&) {
    // The names are copied; a failure to give the list back changes nothing.
  }
  return names;
}

size_t Runtime::OpenSessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

Runtime& Load(const std::string& path) {
  std::lock_guard lock(load_mu);
  auto& loaded = Loaded();
  if (auto it = loaded.find(path); it != loaded.end()) return *it->second;
  if (!loaded.empty()) throw Error("runtime: a different ONNX Runtime library is already loaded in this process");

  // The handle is kept on purpose: the library stays mapped for the process.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* sym = lib ? dlsym(lib, "OrtGetApiBase") : nullptr;
  if (sym == nullptr) throw Error(fmt::format("runtime: load {}: {}", path, Owned(dlerror())));
  ort::GetApiBaseFn get_base;
  static_assert(sizeof(get_base) == sizeof(sym));
  std::memcpy(&get_base, &sym, sizeof(sym));

  const ort::ApiBase* base = get_base();
  if (base == nullptr) throw Error("runtime: OrtGetApiBase returned nil");
  std::unique_ptr<Runtime> rt(new Runtime(path, Owned(base->get_version ? base->get_version() : nullptr)));
  rt->api_ = base->get_api ? base->get_api(ort::kApiLevel) : nullptr;
  if (rt->api_ == nullptr) {
    throw Error(fmt::format("runtime: ONNX Runtime {} is older than C API level {}", rt->version_, ort::kApiLevel));
  }
  ort::Bind(rt->api_, rt->f_);
  constexpr int kErrorsOnly = 3, kArenaAllocator = 1, kDefaultMemory = 0;
  rt->Check(rt->f_.createEnv(kErrorsOnly, "tavrel", &rt->env_));
  rt->Check(rt->f_.getDefaultAllocator(&rt->alloc_));
  rt->Check(rt->f_.createCPUMemoryInfo(kArenaAllocator, kDefaultMemory, &rt->mem_info_));
  Runtime* kept = rt.release();
  loaded.emplace(path, kept);
  return *kept;
}

}  // namespace tavrel::vision::runtime
