// Environment variables set or removed for one test and put back after it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrel::testkit {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // nullopt removes the variable.
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  // Each variable's value before its first Set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrel::testkit
