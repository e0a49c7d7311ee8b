// An owner reset ends the former owner's open API connections at once,
// seen from openssl s_client holding one open.
#include <gtest/gtest.h>

#include <future>

#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/owner/owner_testing.h"
#include "worker/worker.h"

namespace tavrel::worker {
namespace {

TEST(OwnerResetPeer, TheFormerOwnersConnectionEndsAtOnce) {
  testkit::TempDir dir;
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  auto owner = testkit::MakeCert(dir.path(), "owner", "ec");

  Config c;
  c.data_dir = dir / "data";
  c.pair_addr = "127.0.0.1:0";
  c.api_addr = "127.0.0.1:0";
  c.rtc.listen = ":0";
  PairOwner(c.data_dir, owner);
  auto w = Worker::New(c);
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return w->Run(stop.get_token()); });

  testkit::Child client({"openssl", "s_client", "-connect", w->ApiAddress(), "-cert", owner.cert_path, "-key",
                         owner.key_path, "-tls1_3"});
  // A first request on the connection shows the server took the key.
  ASSERT_TRUE(client.Write("GET /v1/status HTTP/1.1\r\nHost: hub\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("HTTP/1.1 200", std::chrono::seconds(20)));

  w->Reset({"owner", w->WorkerId()}, "cli");
  // The connection is idle and kept alive (idle time-out 120 s); s_client
  // ends its output when the server closes it. Standard input stays open,
  // so nothing on the client side ends it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.ReadUntil("never printed", std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the connection stayed open";

  stop.request_stop();
  EXPECT_EQ(run.get(), RunEnd::kStopped);
}

}  // namespace
}  // namespace tavrel::worker
