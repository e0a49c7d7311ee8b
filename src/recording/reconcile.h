// Keeping rows and files alike: the periodic reconcile, and the wipe of
// every recording when the owner resets the video.
#pragma once

#include <filesystem>

#include "store/store.h"

namespace tavrel::recording {

// Without a running manager: removes the files of every segment and clip
// row (pinned clips kept when keep_pinned), clears the rows and motion
// spans, removes every clip-named file under Events unless pinned clips are
// kept, then the empty folders. Files of other names under Events stay (on
// a file system that ignores case that folder is also the analysis'
// "events"). Throws the store's error, which ends the wipe.
void Wipe(store::Store& store, const std::filesystem::path& data_dir, bool keep_pinned);

}  // namespace tavrel::recording
