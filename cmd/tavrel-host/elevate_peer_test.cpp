// Elevation through Debian's own pkexec on a machine where polkit does not
// run (no system bus): pkexec exits 127 without a prompt, and the fix shows
// why instead of passing for a cancel.
#include "elevate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api_error.h"
#include "testkit/scoped_env.h"

namespace tavrel::host {
namespace {

TEST(ElevatePeerTest, WithoutPolkitThePkexecFailureIsShown) {
  if (!std::filesystem::exists("/usr/bin/pkexec")) GTEST_SKIP() << "no pkexec";
  if (std::filesystem::exists("/run/dbus/system_bus_socket")) GTEST_SKIP() << "a system bus runs: polkit may answer";
  // pkexec itself runs without the PAM stand-in this binary is started with.
  testkit::ScopedEnv env;
  env.Set("LD_PRELOAD", std::nullopt);
  env.Set("PAM_WRAPPER", std::nullopt);
  try {
    Elevated({"/usr/bin/true"});
    ADD_FAILURE() << "pkexec ran without polkit";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.code(), "action_failed");
    EXPECT_NE(e.message().find("Error getting authority"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace tavrel::host
