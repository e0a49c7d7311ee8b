#include "platform/admin_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "testkit/tempdir.h"

namespace tavrel::platform {
namespace {

// A worker whose backlog is full (the test's name is short: the socket path
// must fit sun_path): a connection test waits for room instead
// of taking the refused socket for a connected one (whose peer would then
// look like an impostor).
TEST(AdminSocketTest, FullBacklog) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "run");
  chmod((dir / "run").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  const std::string path = AdminAddress(data).string();

  int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(c);
      break;
    }
    waiting.push_back(c);
  }

  // Nobody makes room: the test fails after its second, as no worker.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AdminRunning(data));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  try {
    close(DialAdmin(data, std::chrono::milliseconds(100)));
    FAIL() << "connected to a full backlog";
  } catch (const Error& e) {
    EXPECT_FALSE(e.Is(kErrAdminImpostor)) << e.what();
  }

  // Room made while it waits: it gets in.
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (size_t i = 0; i < waiting.size(); ++i) close(accept(server, nullptr, nullptr));
  });
  EXPECT_TRUE(AdminRunning(data));
  drain.join();
  for (int c : waiting) close(c);
  close(server);
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tavrel::platform
