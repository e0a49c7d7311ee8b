#include "platform/admin_locate.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/admin_socket.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"

namespace tavrel::platform {
namespace {

// A data directory and this account's runtime directory, both fresh.
class AdminLocateTest : public ::testing::Test {
 protected:
  AdminLocateTest() {
    env.Set("RUNTIME_DIRECTORY", std::nullopt);
    env.Set("XDG_RUNTIME_DIR", (dir / "run").string());
    std::filesystem::create_directories(data);
  }

  testkit::TempDir dir;
  testkit::ScopedEnv env;
  const std::filesystem::path data = dir / "data";
};

TEST_F(AdminLocateTest, SystemUnitsRuntimeDirectoryComesSecond) {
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

// A worker installed as a system unit listens in the unit's runtime
// directory, where this account's own runtime directory has nothing: the
// console and the host still reach it, with the server's account checked.
TEST_F(AdminLocateTest, ClientsReachASystemUnitsSocket) {
  const std::string unit = "tavrel-locate-test-" + std::to_string(getpid());
  const auto unit_dir = std::filesystem::path(kSystemRuntimeRoot) / unit;
  std::filesystem::create_directories(unit_dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{unit_dir};
  EXPECT_FALSE(AdminRunning(data));  // no record yet: one place only, empty

  std::ofstream(data / "service.json") << R"({"name":")" << unit << R"(","system":true})";
  const std::string path = (unit_dir / AdminSocketName(data)).string();
  const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(listen(server, 4), 0);
  EXPECT_TRUE(AdminRunning(data));
  close(server);
}

}  // namespace
}  // namespace tavrel::platform
