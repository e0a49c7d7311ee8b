// The configuration of a recording manager for benchmarks: on a store, with
// a source that never delivers, on a clock the benchmark moves.
#pragma once

#include <filesystem>

#include "recording/manager.h"

namespace tavrel::bench {

inline recording::Config IdleConfig(store::Store& s, const std::filesystem::path& data_dir, base::Clock& clock) {
  recording::Config c;
  c.store = &s;
  c.data_dir = data_dir;
  c.source = [](std::string_view, std::string_view, std::function<void(const live::Frame&)>) -> std::function<void()> {
    return [] {};
  };
  c.clock = &clock;
  return c;
}

}  // namespace tavrel::bench
