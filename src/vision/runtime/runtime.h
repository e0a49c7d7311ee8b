// ONNX Runtime, loaded at run time.
//
// Load maps the library at a path, binds the C functions inference needs and
// creates the default allocator and a CPU memory description; the
// environment, with the intra-op thread pool that sessions share
// (IntraOpThreads threads, the caller's included) and the one CPU arena
// their runs' tensors share, comes with the first session, so a hub without
// models keeps no idle pool. The Runtime lives until the process ends (the
// library is never unloaded; Probe only checks a library and unloads it);
// one process holds at most one library path. After Load
// returns, a Runtime is read-only apart from its set of open sessions, and
// any task may use it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vision/runtime/ort_api.h"

namespace tavrel::vision::runtime {

class Session;

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The library's own version text ("" when it reports none).
  const std::string& Version() const { return version_; }
  // The path exactly as given to Load.
  const std::string& LibraryPath() const { return path_; }
  // Execution providers compiled into the library, in its order; empty when
  // the library fails to list them.
  std::vector<std::string> Providers() const;
  // Number of sessions created on this runtime and not yet closed.
  size_t OpenSessions() const;

  // Throws Error("onnxruntime: <message>") for a failed status (releasing
  // it); returns for a null one.
  void Check(ort::Status* status) const;

  // The raw API table and the bound functions, for the session code.
  const void* api() const { return api_; }
  const ort::Api& f() const { return f_; }
  // The environment, created on the first call (safe from any task).
  // Throws as Check does.
  ort::Env* env() const;
  ort::Allocator* alloc() const { return alloc_; }
  ort::MemoryInfo* mem_info() const { return mem_info_; }

 private:
  friend Runtime& Load(const std::string& path);
  friend void Probe(const std::string& path);
  friend class Session;
  Runtime(std::string path, std::string version) : path_(std::move(path)), version_(std::move(version)) {}
  // Maps the library at path into lib and binds its API table; throws as
  // Load does.
  static std::unique_ptr<Runtime> Open(const std::string& path, void*& lib);

  const void* api_ = nullptr;
  ort::Api f_{};
  mutable std::once_flag env_once_;
  mutable ort::Env* env_ = nullptr;
  ort::Allocator* alloc_ = nullptr;
  ort::MemoryInfo* mem_info_ = nullptr;
  const std::string path_;
  const std::string version_;

  mutable std::mutex mu_;  // guards sessions_
  std::set<const Session*> sessions_;
};

// The size of the shared intra-op pool: the usable CPUs, at most 8.
int IntraOpThreads();

// The Runtime of the library at path; every call with the same path returns
// the same Runtime, and a second path is refused. Safe from any task (calls
// are serialised). Throws tavrel::Error with "runtime: ..." or
// "onnxruntime: ..." texts.
Runtime& Load(const std::string& path);

// Fails exactly as Load(path) would, but keeps nothing: a library that
// loads is unloaded again, so a hub that will open no session does not hold
// the library's code and data (some 5 MiB resident). Returns at once when
// path is loaded already.
void Probe(const std::string& path);

}  // namespace tavrel::vision::runtime
