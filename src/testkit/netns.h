// Network namespaces for tests that start real peers: create namespaces,
// join them with veth pairs, run programs or code inside them, and clean
// everything up in destructors, also when a test fails. Needs root.
//
// Names must be unique per test process: build them with UniqueName.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testkit {

// True when the process may create namespaces (runs as root).
bool HaveRoot();

// prefix + this process's pid + a counter; at most 15 characters, so it is
// also usable as an interface name. Keep prefixes short (2-4 letters).
std::string UniqueName(std::string_view prefix);

// Runs `command` with /bin/sh and returns its output (stdout and stderr).
// Throws std::runtime_error with the output on a non-zero exit.
std::string Sh(const std::string& command);

// Polls `done` until it is true or `limit` passes (a hang guard, not a
// timing assumption). Returns the last value of done().
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

class Netns {
 public:
  // Creates the namespace with its loopback up.
  explicit Netns(std::string name);
  // Deletes the namespace (and with it its interfaces).
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // Runs a shell command inside; as Sh.
  std::string Exec(const std::string& command) const;
  // Runs fn on a thread that has entered this namespace, so the sockets it
  // opens live there; rethrows what fn throws.
  void Call(const std::function<void()>& fn) const;

 private:
  std::string name_;
};

// A veth pair: `if_a` with address `cidr_a` ("10.1.0.1/24") in `a`, `if_b`
// with `cidr_b` in `b`, both up. The pair goes away with either namespace.
void Link(const Netns& a, const std::string& if_a, const std::string& cidr_a, const Netns& b,
          const std::string& if_b, const std::string& cidr_b);

// The network of a camera test: the camera's namespace and the hub's,
// joined by a veth pair on a /24, with a second address on the camera's side
// for datagrams that only claim to come from the camera's network.
class CameraNet {
 public:
  CameraNet(const std::string& camera_ip, const std::string& hub_ip, const std::string& spoof_ip);
  Netns& camera() { return camera_; }
  Netns& hub() { return hub_; }

 private:
  Netns camera_;
  Netns hub_;
};

// A program running inside a namespace, its output going to a log file.
// The destructor stops it (SIGTERM, then SIGKILL) and reaps it.
class Process {
 public:
  Process(const Netns& ns, std::vector<std::string> argv, std::string log_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Running();
  // Sends sig to the program, then waits at most limit for its end:
  // its exit status, or -1 when a signal ended it or it still runs.
  int Signal(int sig, std::chrono::milliseconds limit);
  // What the program wrote so far.
  std::string Log() const;
  void Stop();

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // waitpid's status once reaped
  std::string log_path_;
};

}  // namespace tavrel::testkit
