// The stored snapshot of an event as the picture of a rule run (lock
// events, zone alerts, check-in rules).
//
// Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "store/store.h"

namespace tavrel::worker {

// The text of the error when an event has no picture to give: no snapshot
// path, a path SnapshotPath refuses, or no file there.
inline constexpr Sentinel kErrNoPictureFile{"file does not exist"};

// The bytes of the event's snapshot file under data_dir. Throws the store's
// error for the event (kErrNotFound when there is none), kErrNoPictureFile
// when it has no readable picture path or file, and the read's error.
base::Bytes EventPicture(store::Store& s, const std::filesystem::path& data_dir, std::string_view event_id);

}  // namespace tavrel::worker
