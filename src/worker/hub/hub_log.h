// The two records every feature of the hub writes to: system events (the
// store's, shown on the admin status) and the admin journal
// (admin/journal.h). Writing either never fails the feature that writes: a
// failure is only logged.
//
// Threads: any; it holds no lock of its own (the store and the journal
// serialise their writes).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace tavrel::store {
class Store;
}

namespace tavrel::worker {

class HubLog {
 public:
  // store and clock must outlive the log.
  HubLog(store::Store& store, base::Clock& clock, std::filesystem::path data_dir)
      : store_(store), clock_(clock), data_dir_(std::move(data_dir)) {}

  // Records a system event stamped with the clock; did may be "".
  void SystemEvent(std::string_view kind, std::string_view did, std::string_view detail) const;
  // Appends an entry stamped with the clock to the admin journal; level
  // may be "".
  void JournalEntry(std::string_view action, std::string_view level, std::string_view via,
                    std::vector<std::string> detail) const;

 private:
  store::Store& store_;
  base::Clock& clock_;
  const std::filesystem::path data_dir_;
};

}  // namespace tavrel::worker
