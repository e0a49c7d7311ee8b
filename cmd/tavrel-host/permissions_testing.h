// A folder of fake system programs (testdata/fake_tool.py under the names
// pkexec, systemctl, loginctl, ufw, firewall-cmd, gsettings and busctl, and the fake
// console as "tavrel"), first on PATH for the life of the fixture, owned by
// root and writable by no one else, as the elevation rule asks.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::host {

class FakeTools {
 public:
  FakeTools() {
    std::filesystem::create_directories(bin());
    chmod(bin().c_str(), 0755);
    Copy(TAVREL_TESTDATA "/fake_tool.py", bin() / "fake_tool.py");
    Copy(TAVREL_TESTDATA "/fake_tavrel.py", tavrel());
    for (const char* name : {"pkexec", "systemctl", "loginctl", "ufw", "firewall-cmd", "gsettings", "busctl"})
      std::filesystem::create_symlink("fake_tool.py", bin() / name);
    const char* path = std::getenv("PATH");
    env_.Set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.Set("FAKE_TOOLS_LOG", (dir_ / "tools.log").string());
    env_.Set("FAKE_TAVREL_LOG", (dir_ / "tools.log").string());
    Answer(json::Json::object());
  }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path tavrel() const { return bin() / "tavrel"; }
  // The answers as fake_tool.py reads them.
  void Answer(const json::Json& answers) { env_.Set("FAKE_TOOLS", answers.dump()); }
  void Set(const std::string& name, const std::string& value) { env_.Set(name, value); }
  // Every command line the fakes saw, in order, and forgets them.
  std::vector<std::vector<std::string>> Seen() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "tools.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::Parse(line).get<std::vector<std::string>>());
    std::filesystem::remove(dir_ / "tools.log");
    return out;
  }

 private:
  static void Copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to);
    chmod(to.c_str(), 0755);
  }
  testkit::TempDir dir_;
  testkit::ScopedEnv env_;
};

}  // namespace tavrel::host
