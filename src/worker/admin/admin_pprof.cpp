#include "worker/admin/admin_pprof.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "httpserver/reply.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::chrono::seconds kDefaultProfile{30};
constexpr std::chrono::seconds kLongestProfile{120};

// The profiler is process-wide: one CPU profile at a time.
std::atomic<bool> profiling{false};

// gperftools' CPU profiler (libgoogle-perftools4), loaded when the first
// profile is asked for: linked in, it would sit in every hub and answer to
// CPUPROFILE at start-up.
struct Profiler {
  int (*start)(const char* file) = nullptr;
  void (*stop)() = nullptr;
};

// nullptr when the library is not installed.
const Profiler* LoadProfiler() {
  static const Profiler loaded = [] {
    Profiler p;
    if (void* lib = dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL)) {
      p.start = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "ProfilerStart"));
      p.stop = reinterpret_cast<void (*)()>(dlsym(lib, "ProfilerStop"));
    }
    return p;
  }();
  return loaded.start != nullptr && loaded.stop != nullptr ? &loaded : nullptr;
}

std::optional<int64_t> Decimal(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// A temporary file only this account can read, removed when done.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& dir) {
    std::string name = (dir / "pprof-XXXXXX").string();
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw Error("pprof: temporary file: " + std::string(std::strerror(errno)));
    ::close(fd);
    path_ = name;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void CpuProfile(const std::filesystem::path& data_dir, ResponseWriter& w, Request& r) {
  const std::chrono::seconds seconds = ProfileSeconds(r.QueryValue("seconds"));
  bool expected = false;
  if (!profiling.compare_exchange_strong(expected, true)) {
    httpserver::WriteError(w, 409, "busy", "a CPU profile is already running");
    return;
  }
  struct Done {
    ~Done() { profiling = false; }
  } done;
  const Profiler* profiler = LoadProfiler();
  if (profiler == nullptr) {
    httpserver::InternalError(w, "pprof", Error("pprof: gperftools' CPU profiler (libprofiler.so.0) is not installed"));
    return;
  }
  std::optional<TempFile> file;
  try {
    file.emplace(data_dir);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "pprof", e);
    return;
  }
  if (profiler->start(file->path().c_str()) == 0) {
    // Started outside this route (CPUPROFILE) or refused by the library.
    httpserver::WriteError(w, 409, "busy", "a CPU profile is already running");
    return;
  }
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, r.stop, seconds, [] { return false; });
  }
  profiler->stop();
  std::optional<std::string> data;
  try {
    data = base::ReadFile(file->path());
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "pprof", e);
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  w.Write(data.value_or(""));
}

void HeapProfile(ResponseWriter& w, Request& r) {
  if (r.QueryValue("gc") == "1") malloc_trim(0);
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  if (out == nullptr) {
    httpserver::InternalError(w, "pprof", Error("pprof: no memory stream"));
    return;
  }
  malloc_info(0, out);
  std::fclose(out);
  std::string report(buf, len);
  std::free(buf);
  const bool text = Decimal(r.QueryValue("debug")).value_or(0) > 0;
  w.Header().Set("Content-Type", text ? "text/plain; charset=utf-8" : "application/octet-stream");
  w.WriteHeader(200);
  w.Write(report);
}

}  // namespace

std::chrono::seconds ProfileSeconds(const std::optional<std::string>& value) {
  const int64_t n = Decimal(value).value_or(0);
  if (n <= 0) return kDefaultProfile;
  return std::min(std::chrono::seconds(n), kLongestProfile);
}

void HandlePprof(const std::filesystem::path& data_dir, ResponseWriter& w, Request& r) {
  const std::string name = r.PathValue("name");
  if (name == "profile") {
    CpuProfile(data_dir, w, r);
  } else if (name == "heap") {
    HeapProfile(w, r);
  } else {
    httpserver::WriteError(w, 404, "not_found", "no such profile");
  }
}

}  // namespace tavrel::worker
