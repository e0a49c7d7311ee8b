// The hub's name through the built tavrel's serve: PATCH /v1/worker checks
// the new name and GET /v1/status shows it.
#include <signal.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "worker/hub/served_hub_testing.h"

namespace tavrel::worker {
namespace {

TEST_F(ServePeerTest, Rename) {
  auto owner = MakeKey("owner", "ec");
  Pair(owner);
  Start();
  const std::string long_name(64, 'x');
  std::string cyrillic;
  for (int i = 0; i < 64; ++i) cyrillic += "\xd0\xb4";  // 64 characters, 128 bytes
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"name":"Kitchen hub"})", 200},
      {R"({"name":")" + cyrillic + R"("})", 200},
      {R"({"name":")" + cyrillic + "x" + R"("})", 422},
      {R"({"name":" lead"})", 422},
      {R"({"name":"trail "})", 422},
      {R"({"name":"line\nfeed"})", 422},
      {R"({"name":""})", 422},
      {R"({})", 422},
      {R"({"name":"x","extra":1})", 422},
      {R"({"name":)", 400},
      {"", 415},
  };
  for (const auto& c : cases) EXPECT_EQ(Curl(&owner, "PATCH", "/v1/worker", c.body).status, c.status) << c.body;
  EXPECT_EQ(json::Parse(Curl(&owner, "GET", "/v1/status").body)["name"], std::string(cyrillic));
}

}  // namespace
}  // namespace tavrel::worker
