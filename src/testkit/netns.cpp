#include "testkit/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <tuple>

namespace tavrel::testkit {
namespace {

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

NetnsPair::NetnsPair(const std::string& tag) {
  static int counter = 0;
  int pid = static_cast<int>(getpid());
  int n = ++counter;
  std::string id = tag + std::to_string(pid % 100000) + "x" + std::to_string(n);
  a_ = "tva" + id;
  b_ = "tvb" + id;
  // A /30 in 10.200.0.0/16 chosen from the pid keeps parallel pairs apart.
  int net = ((pid * 7 + n * 131) % 16000) * 4;
  std::string prefix = "10." + std::to_string(200 + net / 65536) + "." + std::to_string((net / 256) % 256) + ".";
  a_ip_ = prefix + std::to_string(net % 256 + 1);
  b_ip_ = prefix + std::to_string(net % 256 + 2);
  std::string va = "va" + id.substr(0, 12);
  std::string vb = "vb" + id.substr(0, 12);
  Run("ip netns add " + a_);
  Run("ip netns add " + b_);
  Run("ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_);
  Run("ip -n " + a_ + " addr add " + a_ip_ + "/30 dev " + va);
  Run("ip -n " + b_ + " addr add " + b_ip_ + "/30 dev " + vb);
  for (const auto& [ns, dev, gw] : {std::tuple{a_, va, b_ip_}, std::tuple{b_, vb, a_ip_}}) {
    Run("ip -n " + ns + " link set lo up");
    Run("ip -n " + ns + " link set " + dev + " up");
    Run("ip -n " + ns + " route add default via " + gw);
  }
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace removes its end of the veth pair and the other end.
  (void)std::system(("ip netns del " + a_ + " 2>/dev/null").c_str());
  (void)std::system(("ip netns del " + b_ + " 2>/dev/null").c_str());
}

int NetnsPair::Exec(const std::string& ns, const std::string& command) {
  return std::system(("ip netns exec " + ns + " " + command).c_str());
}

EnterNetns::EnterNetns(const std::string& ns) {
  original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot enter network namespace " + ns);
  }
  close(fd);
}

EnterNetns::~EnterNetns() {
  if (original_ >= 0) {
    (void)setns(original_, CLONE_NEWNET);
    close(original_);
  }
}

}  // namespace tavrel::testkit
