// Salvaging a segment that a crash, a power cut or a failed write left as a
// .part file: the good part up to its last complete fragment is kept, its
// header durations are made whole and it becomes an ordinary segment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "recording/mp4_reader.h"
#include "store/recording.h"

namespace tavrel::recording {

// The samples' summed duration written over the header's duration fields.
// False, and nothing written, when the file's initialization segment is not
// the one this hub writes for its track (a foreign or damaged header).
bool PatchRecovered(ByteSource& source, PatchTarget& target, const FileInfo& info);

// The segment row of an indexed file; nothing when it has no sample or its
// first sample has no wall time.
std::optional<store::Segment> SegmentRow(const FileInfo& info, std::string_view did, std::string_view quality,
                                         std::string path, int64_t bytes);

// The name a salvaged part takes: without ".part", or with " (recovered)"
// (then " (recovered 2)" and on) before ".mp4" when that is taken.
std::string RecoveredName(std::string_view part, int attempt);

}  // namespace tavrel::recording
