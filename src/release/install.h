// Swapping the program file for a new release, and back.
//
// Beside the executable live "<exe>.new" (the new program while it is
// written), "<exe>.previous" (the program it replaced) and "<exe>.failed" (a
// program that was rolled back). The executable path never goes missing:
// the old program is kept through a second link (or a flushed copy) and the
// new one is renamed over it in one step, so a crash at any point leaves a
// runnable program at the path. The running process keeps its old image;
// the new program takes effect at the next start. Failures throw
// tavrel::Error with the file system's message.
#pragma once

#include <filesystem>
#include <functional>
#include <span>

namespace tavrel::release {

namespace fs = std::filesystem;

// The durable steps of an install or rollback, reported as each completes.
enum class Step { kNewWritten, kPreviousSaved, kSwapped, kFailedSaved, kRestored };
// Called after each step; tests end the process there to act out a crash.
using StepHook = std::function<void(Step)>;

fs::path NewPath(const fs::path& exe);
fs::path PreviousPath(const fs::path& exe);
fs::path FailedPath(const fs::path& exe);

// Writes the new program (the executable's mode plus owner read and
// execute), keeps the current one as ".previous" and puts the new one at the
// executable path. Returns the ".previous" path. On failure the executable
// is left as it was and ".new" is removed.
fs::path Install(const fs::path& exe, std::span<const uint8_t> program, const StepHook& hook = {});

// Puts the previous program back at the executable path, keeping the
// replaced one as ".failed". Fails, changing nothing, when `previous` does
// not exist.
void Rollback(const fs::path& exe, const fs::path& previous, const StepHook& hook = {});

}  // namespace tavrel::release
