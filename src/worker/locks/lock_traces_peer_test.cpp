// The lock trace and metrics routes of the built tavrel under `tavrel
// serve`, called by curl: only the owner's account certificate reaches
// them.
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

class LockTracesPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    Serve({.ns_prefix = "lt",
           .cameras = {"rtsp:porch"},
           .perms = {"alerts", "live", "names", "notify", "people", "playback", "rules", "settings"}});
  }
};

TEST_F(LockTracesPeerTest, OnlyTheOwnerReadsTracesAndMetrics) {
  const std::vector<std::string> routes = {"/v1/locks/traces?limit=5", "/v1/locks/traces/evt_0000000000000001",
                                           "/v1/locks/metrics?days=1"};
  const std::vector<int> owner = {200, 404, 200};
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(Curl(account_, "GET", routes[i]).status, owner[i]) << routes[i] << hub_->Log();
    // A share viewer, whatever words its grant holds.
    EXPECT_EQ(Curl(viewer_, "GET", routes[i]).status, 403) << routes[i];
  }
  // A key the hub does not know is refused at the handshake: no answer.
  const testkit::Cert stranger = testkit::MakeCert(dir_.path(), "stranger", "ec");
  for (const auto& route : routes) EXPECT_EQ(Curl(stranger, "GET", route).status, 0) << route;
  // The viewer's grant revoked while the hub runs: its key is refused at
  // the next handshake like a stranger's.
  auto r = testkit::Run({"sqlite3", (DataDir() / "tavrel.db").string(), "UPDATE grants SET state = 'revoked'"});
  ASSERT_EQ(r.exit_code, 0);
  for (const auto& route : routes) EXPECT_EQ(Curl(viewer_, "GET", route).status, 0) << route;
  EXPECT_EQ(Curl(account_, "GET", "/v1/locks/metrics?days=0").status, 422);
}

}  // namespace
}  // namespace tavrel::worker
