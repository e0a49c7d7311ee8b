// Two network namespaces joined by a veth pair with private addresses, for
// tests that need real peers on separate hosts (browsers gather no ICE
// candidates on loopback alone). Names carry the process id so parallel
// tests never collide; everything is deleted when the object goes. Needs
// root.
#pragma once

#include <string>

namespace tavrel::testkit {

class NetnsPair {
 public:
  // `tag` (a few letters) tells apart pairs of one process.
  explicit NetnsPair(const std::string& tag);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& a_address() const { return a_ip_; }
  const std::string& b_address() const { return b_ip_; }

  // Runs a command line inside namespace `ns` (through the shell, so the
  // caller quotes); returns its exit status.
  static int Exec(const std::string& ns, const std::string& command);

 private:
  std::string a_, b_, a_ip_, b_ip_;
};

// Moves the calling thread into a namespace for its lifetime, then back.
// Sockets (and threads) created meanwhile stay in that namespace.
class EnterNetns {
 public:
  explicit EnterNetns(const std::string& ns);
  ~EnterNetns();
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;

 private:
  int original_ = -1;
};

}  // namespace tavrel::testkit
