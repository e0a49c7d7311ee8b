#include "vision/pipeline/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "vision/pipeline/json_number.h"

namespace tavrel::vision::pipeline {
namespace {

// Whole microseconds since t0 in milliseconds, one decimal.
double MillisSince(int64_t t0_ns, int64_t at_ns) {
  int64_t us = (at_ns - t0_ns) / 1000;
  return std::round(double(us) / 100.0) / 10.0;
}

}  // namespace

int64_t Trace::Last() const {
  int64_t last = t0_ns;
  for (const Mark& m : marks) last = std::max(last, m.at_ns);
  return last;
}

void AddMark(Trace* t, std::string_view stage, int64_t at_ns) {
  if (t == nullptr || at_ns == 0) return;
  t->marks.push_back(Mark{std::string(stage), at_ns});
}

void SetInfo(Trace* t, const std::string& key, double value) {
  if (t == nullptr) return;
  if (!t->info) t->info.emplace();
  (*t->info)[key] = value;
}

std::string FormatRFC3339Nano(int64_t unix_ns) {
  int64_t secs = unix_ns / 1'000'000'000;
  int64_t frac = unix_ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

std::string MarshalJSON(const Trace& t) {
  json::OrderedJson j;
  j["kind"] = t.kind;
  j["did"] = t.camera;
  if (!t.obs.empty()) j["obs"] = t.obs;
  j["t0"] = FormatRFC3339Nano(t.t0_ns);
  json::OrderedJson ms = json::OrderedJson::array();
  for (const Mark& m : t.marks)
    ms.push_back(json::OrderedJson::array({m.stage, Number(MillisSince(t.t0_ns, m.at_ns))}));
  j["ms"] = std::move(ms);
  j["total_ms"] = Number(MillisSince(t.t0_ns, t.Last()));
  if (t.info && !t.info->empty()) {
    json::OrderedJson info = json::OrderedJson::object();
    for (const auto& [k, v] : *t.info) info[k] = Number(v);  // std::map: ascending keys
    j["info"] = std::move(info);
  }
  if (!t.note.empty()) j["note"] = t.note;
  return json::Dump(j);
}

TraceFileHandle TraceFile(const std::string& path) {
  // O_NOFOLLOW: the trace path comes from the environment; a planted link
  // must not make the hub append to another file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(fmt::format("pipeline: trace file {}: {}", path, std::strerror(errno)));
  struct File {
    std::mutex mu;
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto file = std::make_shared<File>();
  file->fd = fd;
  TraceFileHandle h;
  h.write = [file](const Trace& t) {
    std::string line;
    try {
      line = MarshalJSON(t) + "\n";
    } catch (const std::exception&) {
      return;  // a trace that cannot be written is skipped
    }
    std::lock_guard lock(file->mu);
    if (file->fd < 0) return;
    // One write per line so lines of several writers never interleave.
    [[maybe_unused]] ssize_t n = ::write(file->fd, line.data(), line.size());
  };
  h.close = [file] {
    std::lock_guard lock(file->mu);
    if (file->fd >= 0) ::close(file->fd);
    file->fd = -1;
  };
  return h;
}

}  // namespace tavrel::vision::pipeline
