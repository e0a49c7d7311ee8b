#include "testkit/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tavrel::testkit {
namespace {

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool HaveRoot() { return geteuid() == 0; }

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::string name = std::string(prefix) + std::to_string(getpid()) + "x" + std::to_string(counter++);
  if (name.size() > 15) throw std::runtime_error("testkit: name too long: " + name);
  return name;
}

std::string Sh(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) throw std::runtime_error("testkit: cannot run: " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (status != 0) throw std::runtime_error("testkit: `" + command + "` failed: " + out);
  return out;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Netns::Netns(std::string name) : name_(std::move(name)) {
  Sh("ip netns add " + Quote(name_));
  try {
    Exec("ip link set lo up");
  } catch (...) {
    Sh("ip netns del " + Quote(name_));
    throw;
  }
}

Netns::~Netns() {
  try {
    Sh("ip netns del " + Quote(name_));
  } catch (const std::exception&) {
    // Nothing more can be done in a destructor; the name is unique anyway.
  }
}

std::string Netns::Exec(const std::string& command) const {
  return Sh("ip netns exec " + Quote(name_) + " sh -c " + Quote(command));
}

void Netns::Call(const std::function<void()>& fn) const {
  std::exception_ptr error;
  std::thread t([&] {
    try {
      const int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("testkit: no namespace " + name_);
      const int rc = setns(fd, CLONE_NEWNET);
      close(fd);
      if (rc != 0) throw std::runtime_error("testkit: cannot enter namespace " + name_);
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
}

void Link(const Netns& a, const std::string& if_a, const std::string& cidr_a, const Netns& b,
          const std::string& if_b, const std::string& cidr_b) {
  Sh("ip link add " + Quote(if_a) + " netns " + Quote(a.name()) + " type veth peer name " + Quote(if_b) +
     " netns " + Quote(b.name()));
  a.Exec("ip addr add " + cidr_a + " dev " + if_a + " && ip link set " + if_a + " up");
  b.Exec("ip addr add " + cidr_b + " dev " + if_b + " && ip link set " + if_b + " up");
}

Process::Process(const Netns& ns, std::vector<std::string> argv, std::string log_path)
    : log_path_(std::move(log_path)) {
  const std::string ns_path = "/var/run/netns/" + ns.name();
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("testkit: fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    const int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || log < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(127);
    dup2(log, 1);
    dup2(log, 2);
    setpgid(0, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
}

Process::~Process() { Stop(); }

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    status_ = status;
    return false;
  }
  return true;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const bool ended = WaitUntil([&] { return !Running(); }, std::chrono::seconds(5));
  if (!ended && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

int Process::Signal(int sig, std::chrono::milliseconds limit) {
  if (pid_ > 0) kill(pid_, sig);
  if (!WaitUntil([&] { return !Running(); }, limit)) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string Process::Log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CameraNet::CameraNet(const std::string& camera_ip, const std::string& hub_ip, const std::string& spoof_ip)
    : camera_(UniqueName("cam")), hub_(UniqueName("hub")) {
  const std::string camera_if = UniqueName("vc");
  Link(camera_, camera_if, camera_ip + "/24", hub_, UniqueName("vh"), hub_ip + "/24");
  camera_.Exec("ip addr add " + spoof_ip + "/24 dev " + camera_if);
}

}  // namespace tavrel::testkit
