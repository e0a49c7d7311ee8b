// Programs the host opens for the user (file manager, settings apps) and
// does not wait for: each is started from an argument vector and reaped by
// a thread of its own, so no finished process is left behind.
//
// Threading: Start may be called from any thread. The destructor kills
// what still runs and joins every reaper.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::host {

// At most this many opened programs run at once; more is refused.
inline constexpr size_t kMaxOpenPrograms = 8;

class Children {
 public:
  Children();
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Starts argv (argv[0] absolute) with no pipes. Throws tavrel::Error when
  // it cannot start or too many still run.
  void Start(const std::vector<std::string>& argv);
  // Programs started and not yet reaped.
  size_t running() const;

 private:
  struct Entry;
  mutable std::mutex mu_;  // guards entries_
  std::list<std::unique_ptr<Entry>> entries_;
};

// The executable file for a program name: the absolute entries of PATH in
// order; nothing when none holds it.
std::optional<std::string> FindOnPath(const std::string& name);

}  // namespace tavrel::host
