#include "testkit/scoped_env.h"

#include <algorithm>
#include <cstdlib>

namespace tavrel::testkit {
namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  bool seen = std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; });
  if (!seen) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  Put(name, value);
}

}  // namespace tavrel::testkit
