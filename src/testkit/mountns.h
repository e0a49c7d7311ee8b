// A private mount namespace for tests that need file systems of their own
// (tmpfs over a system folder, two volumes for a cross-device move). The
// namespace belongs to the calling thread and the processes it starts
// from then on; mounts in it are never seen by the rest of the machine
// and go when the test process ends. Needs root.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tavrel::testkit {

// Moves the calling thread into a new mount namespace whose mounts do not
// propagate back. Throws tavrel::Error when that is refused.
void EnterPrivateMounts();

// Mounts a tmpfs of size bytes on dir (created when missing). Throws
// tavrel::Error.
void MountTmpfs(const std::filesystem::path& dir, int64_t size = 64 << 20);

}  // namespace tavrel::testkit
