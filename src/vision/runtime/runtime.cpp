#include "vision/runtime/runtime.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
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

// Steps common to Load and Probe under the load lock: the runtime already
// entered for path, or null when none is; a different path is refused.
Runtime* Entered(const std::string& path) {
  auto& loaded = Loaded();
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  if (!loaded.empty()) throw Error("runtime: a different ONNX Runtime library is already loaded in this process");
  return nullptr;
}

// The CPUs this process may run on (a cpuset or taskset may allow fewer
// than the machine has).
int UsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(CPU_COUNT(&set), 1);
  return 1;
}

// The environment with the one pair of thread pools that every session
// without a thread count of its own shares. A pool per session (the
// library's default) gave each of the hub's dozen models a thread per core.
// Operators run one after another in our models, so the inter-op pool needs
// no thread beyond the caller's; spinning stays off, as for a session's own
// pools, so an idle hub sleeps.
ort::Env* CreateEnv(const Runtime& rt) {
  const ort::Api& f = rt.f();
  ort::ThreadingOptions* opts = nullptr;
  rt.Check(f.createThreadingOptions(&opts));
  std::unique_ptr<ort::ThreadingOptions, void (*)(ort::ThreadingOptions*)> release(opts, f.releaseThreadingOptions);
  rt.Check(f.setGlobalIntraOpThreads(opts, IntraOpThreads()));
  rt.Check(f.setGlobalInterOpThreads(opts, 1));
  rt.Check(f.setGlobalSpinControl(opts, 0));
  constexpr int kErrorsOnly = 3;
  ort::Env* env = nullptr;
  rt.Check(f.createEnvWithGlobalThreadPools(kErrorsOnly, "tavrel", opts, &env));
  // One CPU arena for every session's intermediate tensors: it keeps what
  // the runs in flight at once need, not each model's largest run as a
  // session's own arena would. Grown by exactly what a run asks for, as
  // the library's powers of two would leave up to half of it unused.
  constexpr int kSameAsRequested = 1, kDefault = -1;
  ort::ArenaCfg* arena = nullptr;
  rt.Check(f.createArenaCfg(0, kSameAsRequested, kDefault, kDefault, &arena));
  std::unique_ptr<ort::ArenaCfg, void (*)(ort::ArenaCfg*)> release_arena(arena, f.releaseArenaCfg);
  rt.Check(f.createAndRegisterAllocator(env, rt.mem_info(), arena));
  return env;
}

}  // namespace

int IntraOpThreads() {
  // Every core on a small machine; past 8 our models run no faster, and
  // each further thread costs its stack while the hub sits idle.
  constexpr int kMostUseful = 8;
  return std::min(UsableCpus(), kMostUseful);
}

ort::Env* Runtime::env() const {
  std::call_once(env_once_, [this] { env_ = CreateEnv(*this); });
  return env_;
}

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

std::unique_ptr<Runtime> Runtime::Open(const std::string& path, void*& lib) {
  lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
  if (const void* later = base->get_api(ort::kMemoryFilesLevel)) ort::BindMemoryFiles(later, rt->f_);
  return rt;
}

Runtime& Load(const std::string& path) {
  std::lock_guard lock(load_mu);
  if (Runtime* rt = Entered(path)) return *rt;
  // The handle is dropped on purpose: the library stays mapped for the
  // process.
  void* lib = nullptr;
  std::unique_ptr<Runtime> rt = Runtime::Open(path, lib);
  constexpr int kArenaAllocator = 1, kDefaultMemory = 0;
  rt->Check(rt->f_.getDefaultAllocator(&rt->alloc_));
  rt->Check(rt->f_.createCPUMemoryInfo(kArenaAllocator, kDefaultMemory, &rt->mem_info_));
  Runtime* kept = rt.release();
  Loaded().emplace(path, kept);
  return *kept;
}

void Probe(const std::string& path) {
  std::lock_guard lock(load_mu);
  if (Entered(path) != nullptr) return;
  void* lib = nullptr;
  // As after a failed Load, a library that fails past mapping stays mapped.
  Runtime::Open(path, lib).reset();
  // Nothing made by the library is kept (no environment, allocator or
  // session), so its pages can go.
  dlclose(lib);
}

}  // namespace tavrel::vision::runtime
