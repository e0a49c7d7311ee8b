// A network namespace a test creates for its peers, deleted at the end.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testkit {

class Netns {
 public:
  // Creates "tv<tag><pid>" with its loopback up. Throws when that fails
  // (not root, no ip tool).
  explicit Netns(std::string_view tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // Runs "ip -n <name> <args...>"; throws on failure.
  void Ip(const std::vector<std::string>& args) const;
  // argv prefixed so that it runs inside the namespace.
  std::vector<std::string> Exec(std::vector<std::string> argv) const;
  // Runs f on a thread that entered the namespace: sockets it makes belong
  // to the namespace for their whole life.
  void Inside(const std::function<void()>& f) const;

 private:
  std::string name_;
};

}  // namespace tavrel::testkit
