#include "children.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/child_process.h"
#include "base/error.h"
#include "base/process.h"

namespace tavrel::host {

struct Children::Entry {
  std::unique_ptr<base::ChildProcess> child;
  std::jthread reaper;
  std::atomic<bool> done{false};
};

Children::Children() = default;

Children::~Children() {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) e->child->Kill();
  // The reapers end once their child is reaped; the entries join them.
  entries_.clear();
}

void Children::Start(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  // Finished entries go first, so the bound counts only running ones.
  entries_.remove_if([](const std::unique_ptr<Entry>& e) { return e->done.load(); });
  if (entries_.size() >= kMaxOpenPrograms) throw Error("too many programs open");
  base::ChildOptions options;
  options.pipe_in = options.pipe_out = options.pipe_err = false;
  auto entry = std::make_unique<Entry>();
  entry->child = std::make_unique<base::ChildProcess>(argv, options);
  Entry* e = entry.get();
  entry->reaper = std::jthread([e] {
    e->child->Wait();
    e->done = true;
  });
  entries_.push_back(std::move(entry));
}

size_t Children::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& e : entries_) n += e->done ? 0 : 1;
  return n;
}

std::optional<std::string> FindOnPath(const std::string& name) { return base::FindOnPath(name, base::IsExecutableFile); }

}  // namespace tavrel::host
