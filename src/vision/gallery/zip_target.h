// Where an export's archive is written: a file without a name from the
// start (O_TMPFILE), so that a hub killed mid-export leaves nothing behind
// to read, and a libzip source that writes the archive into it.
//
// Where the file system has no nameless files, the file is made named
// kExportPrefix + "XXXXXX" and unlinked at once; SweepExports (export.h)
// removes any such name a crash left.
#pragma once

#include <zip.h>

#include <filesystem>

namespace tavrel::gallery {

// An owner-only (0600) file under dir, already without a name; open for
// reading and writing. Throws tavrel::Error when none can be made.
int NamelessFile(const std::filesystem::path& dir);

// A writable libzip source over fd, for zip_open_from_source with
// ZIP_CREATE | ZIP_TRUNCATE. It does not own fd. Null when libzip fails.
zip_source_t* FileTarget(int fd);

}  // namespace tavrel::gallery
