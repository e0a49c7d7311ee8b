// The process-wide lock around creating the data directory's key and
// certificate files, so two callers never make two different ones.
#pragma once

#include <mutex>

namespace tavrel::store {

std::mutex& KeyFileMutex();

}  // namespace tavrel::store
