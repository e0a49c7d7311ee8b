// Test-only helpers (header only, included by tests alone): a child process
// whose standard output the test reads line by line, used to run the real
// RTSP server and the fake ONVIF device of the tests, and the two network
// namespaces of a hub and a camera.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/netns.h"

extern char** environ;

namespace tavrel::provider::rtsp::testing {

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // so Kill reaches its children too
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("spawn " + argv[0]);
    }
  }
  ~Child() {
    Kill();
    close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of output that begins with `prefix` (earlier lines are
  // skipped); throws when the child ends first. The 60 s bound only guards
  // against a hang.
  std::string WaitLine(const std::string& prefix) {
    while (true) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 60'000) <= 0) throw std::runtime_error("child: no output");
      char tmp[4096];
      const ssize_t n = read(out_, tmp, sizeof tmp);
      if (n <= 0) throw std::runtime_error("child ended before printing " + prefix);
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

inline std::string TestData(const std::string& name) { return std::string(TAVREL_TESTDATA) + "/" + name; }

struct RtspServer {
  std::unique_ptr<Child> child;
  int port = 0;
};

// Starts the real RTSP server with its options `extra`; `prefix` runs it
// through another program (such as "ip netns exec <name>").
inline RtspServer StartRtspServer(const std::vector<std::string>& extra, std::vector<std::string> prefix = {}) {
  prefix.push_back("/usr/bin/python3");
  prefix.push_back(TestData("rtsp_server.py"));
  prefix.insert(prefix.end(), extra.begin(), extra.end());
  RtspServer s;
  s.child = std::make_unique<Child>(prefix);
  s.port = std::stoi(s.child->WaitLine("ready ").substr(6));
  return s;
}

// A camera network: the hub's network namespace and the camera's, joined
// by a veth pair, the hub at 10.<net>.0.1 and the camera at 10.<net>.0.2.
struct CameraNet {
  explicit CameraNet(int net)
      : hub(testkit::UniqueName("rh")),
        cam(testkit::UniqueName("rc")),
        hub_ip("10." + std::to_string(net) + ".0.1"),
        cam_ip("10." + std::to_string(net) + ".0.2") {
    testkit::Link(hub, testkit::UniqueName("cam"), hub_ip + "/24", cam, testkit::UniqueName("cam"), cam_ip + "/24");
  }

  // Runs a program inside the camera's namespace.
  std::vector<std::string> InCam() const { return {"ip", "netns", "exec", cam.name()}; }
  // The real RTSP server on port 554 of the camera.
  RtspServer Rtsp(std::vector<std::string> extra) const {
    extra.insert(extra.end(), {"--address", "0.0.0.0", "--port", "554"});
    return StartRtspServer(extra, InCam());
  }

  testkit::Netns hub, cam;
  const std::string hub_ip, cam_ip;
};

}  // namespace tavrel::provider::rtsp::testing
