// Sets the DOS date and time of every entry of a ZIP archive to zero, in
// the local headers and the central directory, in place. libzip cannot
// write a zero date (it turns times into calendar dates), and exports carry
// no time at all.
#pragma once

namespace tavrel::gallery {

// fd: a ZIP archive open for reading and writing, without an archive
// comment. False when the archive's structure is not what libzip writes
// (nothing is then guaranteed to have changed).
bool ZeroDosTimes(int fd);

}  // namespace tavrel::gallery
