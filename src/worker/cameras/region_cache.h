// A short cache of each camera's compiled tracking zones, so that callers
// on hot paths (rule matching, the track feed) read a camera's tracking
// settings from the store at most once per period.
//
// Threads: any; one mutex guards the entries and is held across the read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "zones/track_zones.h"

namespace tavrel::worker {

class RegionCache {
 public:
  // The camera's stored tracking settings text; throws on a store error.
  using ReadTracking = std::function<std::string(const std::string& did)>;

  // The clock outlives the cache.
  RegionCache(base::Clock& clock, base::Millis keep, ReadTracking read)
      : clock_(clock), keep_ms_(keep.count()), read_(std::move(read)) {}

  // Replaces the reader (tests); entries already made stay.
  void SetReader(ReadTracking read);
  // The camera's zone regions by zone id: the entry made at most `keep`
  // ago (and not in the future, so a clock set back reads again), else
  // read and compiled anew; empty when the settings cannot be read.
  zones::Regions Of(const std::string& did);

 private:
  struct Entry {
    int64_t at_ms = 0;
    zones::Regions zones;
  };
  base::Clock& clock_;
  const int64_t keep_ms_;
  std::mutex mu_;  // guards read_ and entries_
  ReadTracking read_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tavrel::worker
