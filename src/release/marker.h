// The pending-update marker and the start-up check that counts trial starts
// of a new version and rolls back one that does not prove healthy.
//
// "update-pending.json" in the data directory is written when an update is
// staged and removed by the new version once it runs well. Each start of
// the new version within 60 s of its first start counts a trial start (at
// most 4); a fifth start, or any start later than that while the marker is
// still there, puts the previous program back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "release/install.h"

namespace tavrel::release {

inline constexpr char kMarkerFile[] = "update-pending.json";
inline constexpr int kMaxTrialStarts = 4;
inline constexpr int64_t kTrialWindowMs = 60'000;

struct Marker {
  std::string from;      // version running when the update was staged
  std::string to;        // version installed
  std::string exe;       // program file that was replaced
  std::string previous;  // saved previous program ("<exe>.previous")
  int64_t at_ms = 0;     // when it was staged
  int64_t starts = 0;    // trial starts of the new version so far
  int64_t first_start_ms = 0;  // the new version's first start; 0 before it

  std::string ToJson() const;
};

// Replaces the marker atomically (owner-only). Throws tavrel::Error.
void WriteMarker(const fs::path& data_dir, const Marker& marker);
// The marker, or nullopt when it is missing, unreadable, not JSON or has no
// "to".
std::optional<Marker> ReadMarker(const fs::path& data_dir);
// Deletes the marker; failures are ignored.
void RemoveMarker(const fs::path& data_dir);

enum class StartupOutcome { kNothing = 0, kTrialStart = 1, kRolledBack = 2 };

struct StartupResult {
  StartupOutcome outcome = StartupOutcome::kNothing;
  std::optional<Marker> marker;  // as read, with its count raised
  std::optional<Error> error;    // a failed write-back or rollback
};

// Run once at start, before the hub is built.
// running_exe is the running program's real path: only a marker whose exe
// names it (and whose previous is exe + ".previous") can roll back.
StartupResult Startup(const fs::path& data_dir, std::string_view running, const fs::path& running_exe,
                      const base::Clock& clock, const StepHook& hook = {});

}  // namespace tavrel::release
