// Collects the log lines written while it lives (tests that check what is
// logged, and what is not). One at a time per process.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tavrel::testkit {

class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Records from `level` up reach it; the info level returns when it goes.
  explicit LogCapture(log::Level level) : LogCapture() {
    log::SetLevel(level);
    restore_level_ = true;
  }
  ~LogCapture() {
    log::SetSink({});
    if (restore_level_) log::SetLevel(log::Level::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines holding every one of the words.
  std::vector<std::string> With(std::initializer_list<std::string_view> words) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      bool all = true;
      for (auto w : words) all = all && l.find(w) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool restore_level_ = false;
};

}  // namespace tavrel::testkit
