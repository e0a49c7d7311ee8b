#include "testkit/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>

#include "testkit/process.h"

namespace tavrel::testkit {

Netns::Netns(std::string_view tag) : name_("tv" + std::string(tag) + std::to_string(::getpid())) {
  Run({"ip", "netns", "del", name_});  // a leftover of a crashed run
  auto r = Run({"ip", "netns", "add", name_});
  if (r.exit_code != 0) throw std::runtime_error("testkit: ip netns add " + name_ + ": " + r.err);
  Ip({"link", "set", "lo", "up"});
}

Netns::~Netns() { Run({"ip", "netns", "del", name_}); }

void Netns::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run(argv);
  if (r.exit_code != 0) {
    std::string text;
    for (const auto& a : argv) text += a + " ";
    throw std::runtime_error("testkit: " + text + ": " + r.err);
  }
}

std::vector<std::string> Netns::Exec(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return argv;
}

void Netns::Inside(const std::function<void()>& f) const {
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("testkit: setns " + name_);
      ::close(fd);
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrel::testkit
