// Names of recording files, readable by an owner browsing them by hand:
// the camera's display name, the local date and the local time. Paths are
// relative to the data directory and use "/".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/zone.h"

namespace tavrel::recording {

// A name that some systems reserve for devices (CON, NUL, COM1, LPT9, ...),
// judged by the part before its first dot, in any case.
bool ReservedDeviceName(std::string_view element);

// A safe folder name for a camera's display name (never empty).
std::string CameraFolder(std::string_view name, std::string_view camera_id);

// "YYYY-MM-DD" of a day number (days since 1970-01-01).
std::string DateOf(int64_t day);

// "HH-MM-SS" in the zone, with the offset ("+0100") inside an hour the
// zone's clock shows twice.
std::string ClockName(int64_t at_ms, const base::Zone& zone);
bool Ambiguous(int64_t at_ms, const base::Zone& zone);

// "Recordings/<folder>/<YYYY-MM-DD>/<clock>[ SD].mp4"
std::string SegmentPath(std::string_view folder, int64_t at_ms, const base::Zone& zone, std::string_view quality);
// "Events/<YYYY-MM-DD>/<clock> <folder> - <label>[ (<part>)]", without extension.
std::string ClipPath(std::string_view folder, std::string_view kind, int64_t at_ms, const base::Zone& zone, int part);

// Whether a relative path is one ClipPath gave, with ".mp4" or ".jpg" and
// maybe ".tmp" after it.
bool IsClipFile(std::string_view rel);

// The label of an event kind in clip names, and its text key in the apps.
std::string_view ClipLabel(std::string_view kind);
std::string LabelKey(std::string_view kind);

}  // namespace tavrel::recording
