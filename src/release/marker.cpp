#include "release/marker.h"

#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "release/install.h"

namespace tavrel::release {

std::string Marker::ToJson() const {
  json::OrderedJson j;
  j["from"] = from;
  j["to"] = to;
  j["exe"] = exe;
  j["previous"] = previous;
  j["at_ms"] = at_ms;
  j["starts"] = starts;
  if (first_start_ms != 0) j["first_start_ms"] = first_start_ms;
  return json::Dump(j);
}

void WriteMarker(const fs::path& data_dir, const Marker& marker) {
  base::WriteFileAtomic(data_dir / kMarkerFile, marker.ToJson());
}

std::optional<Marker> ReadMarker(const fs::path& data_dir) {
  try {
    auto text = base::ReadFile(data_dir / kMarkerFile);
    if (!text) return std::nullopt;
    json::ObjectReader r(json::Parse(*text));
    Marker m;
    m.from = r.Optional<std::string>("from").value_or("");
    m.to = r.Optional<std::string>("to").value_or("");
    m.exe = r.Optional<std::string>("exe").value_or("");
    m.previous = r.Optional<std::string>("previous").value_or("");
    m.at_ms = r.Optional<int64_t>("at_ms").value_or(0);
    m.starts = r.Optional<int64_t>("starts").value_or(0);
    m.first_start_ms = r.Optional<int64_t>("first_start_ms").value_or(0);
    if (m.to.empty()) return std::nullopt;
    return m;
  } catch (const Error&) {
    return std::nullopt;
  }
}

void RemoveMarker(const fs::path& data_dir) { ::unlink((data_dir / kMarkerFile).c_str()); }

StartupResult Startup(const fs::path& data_dir, std::string_view running, const fs::path& running_exe,
                      const base::Clock& clock, const StepHook& hook) {
  StartupResult result;
  result.marker = ReadMarker(data_dir);
  if (!result.marker) return result;
  Marker& m = *result.marker;
  // Only a marker about this very program may rename files: one naming
  // another file (another install, or a planted marker) is dropped untouched.
  std::error_code ec;
  const fs::path exe = fs::weakly_canonical(m.exe, ec);
  const fs::path running_path = fs::weakly_canonical(running_exe, ec);
  const bool ours = !ec && !m.exe.empty() && exe == running_path && fs::path(m.previous) == PreviousPath(m.exe);
  if (m.to != running || !ours) {
    RemoveMarker(data_dir);
    return result;
  }
  ++m.starts;
  // The window counts from the new version's first start, not from staging:
  // an update started by hand long after it was staged still gets its trial.
  const int64_t now = clock.NowMs();
  if (m.first_start_ms == 0) m.first_start_ms = now;
  // A clock that moved back counts as within the window.
  if (m.starts <= kMaxTrialStarts && now - m.first_start_ms <= kTrialWindowMs) {
    result.outcome = StartupOutcome::kTrialStart;
    try {
      WriteMarker(data_dir, m);
    } catch (const Error& e) {
      result.error = e;
    }
    return result;
  }
  // The count is not written first: a crash inside the rollback leaves the
  // marker as it was, and the next start rolls back again.
  result.outcome = StartupOutcome::kRolledBack;
  try {
    Rollback(m.exe, m.previous, hook);
  } catch (const Error& e) {
    result.error = e;
  }
  RemoveMarker(data_dir);
  return result;
}

}  // namespace tavrel::release
