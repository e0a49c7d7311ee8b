// Peer-test helper of the host's window: an X display (Xvfb) and a session
// bus of the test's own, set in the environment for this process and the
// programs it starts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "testkit/process.h"
#include "testkit/scoped_env.h"

namespace tavrel::host {

class TestDisplay {
 public:
  // Sets DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR (runtime, made
  // 0700) in env; both servers stop with this object.
  TestDisplay(testkit::ScopedEnv& env, const std::filesystem::path& runtime) {
    using std::chrono::seconds;
    // Xvfb picks a free display number and writes it to its standard output.
    xvfb_ = std::make_unique<testkit::Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1400x900x24"},
        testkit::ChildOptions{.pipe_stderr = false});
    const std::string display = ":" + std::string(base::Trim(xvfb_->WaitLine("", seconds(20))));
    bus_ = std::make_unique<testkit::Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address"});
    const std::string address = bus_->WaitLine("unix:", seconds(20));
    env.Set("DISPLAY", display);
    env.Set("DBUS_SESSION_BUS_ADDRESS", address);
    env.Set("XDG_RUNTIME_DIR", runtime.string());
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  }

 private:
  std::unique_ptr<testkit::Child> xvfb_, bus_;
};

}  // namespace tavrel::host
