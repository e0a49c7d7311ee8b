#include "platform/admin_locate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/admin_socket.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::platform {
namespace {

TEST(AdminLocateTest, SystemUnitsRuntimeDirectoryComesSecond) {
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  env.Set("RUNTIME_DIRECTORY", std::nullopt);
  env.Set("XDG_RUNTIME_DIR", (dir / "run").string());
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  const auto own = dir / "run" / AdminSocketName(data);
  const struct {
    std::string record;
    std::vector<std::filesystem::path> want;
  } cases[] = {
      {"", {own}},
      {R"({"name":"tavrel","system":true})", {own, "/run/tavrel/" + AdminSocketName(data)}},
      {R"({"name":"hub-2","system":true,"args":null})", {own, "/run/hub-2/" + AdminSocketName(data)}},
      {R"({"name":"tavrel","system":false})", {own}},
      {R"({"name":"tavrel"})", {own}},
      {R"({"name":"../etc","system":true})", {own}},
      {R"({"name":"a/b","system":true})", {own}},
      {R"({"name":"","system":true})", {own}},
      {R"({"name":"tavrel","system":"yes"})", {own}},
      {"not json", {own}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data / "service.json");
    if (!c.record.empty()) std::ofstream(data / "service.json") << c.record;
    EXPECT_EQ(AdminSocketPaths(data), c.want) << c.record;
  }
}

}  // namespace
}  // namespace tavrel::platform
