// A lock event end to end with real peers: the lock's own http_post action
// reaches python3's http.server on loopback with its secret header
// unsealed, and the pushes reach the fake cloud with the lock's text keys.
#include <gtest/gtest.h>

#include "testkit/process.h"
#include "worker/locks/lock_events_testing.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Prints "port N", then one "req {json}" line per POST it answers.
constexpr char kSink[] = R"(
import json
from http.server import BaseHTTPRequestHandler, HTTPServer
class H(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        print("req " + json.dumps({"path": self.path, "auth": self.headers.get("Authorization", ""),
                                   "body": body.decode()}), flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *args):
        pass
s = HTTPServer(("127.0.0.1", 0), H)
print("port %d" % s.server_address[1], flush=True)
s.serve_forever()
)";

class LockEventsPeerTest : public testing::LockEventsKit, public ::testing::Test {
 protected:
  ~LockEventsPeerTest() override { sink_.Kill(); }

  testkit::Child sink_{{"/usr/bin/python3", "-c", kSink}};
  testing::CloudPushes cloud_{dir.path(), 7, hooks};  // the sink listens on loopback
  testkit::FakeCloud& fake_ = cloud_.fake;
};

TEST_F(LockEventsPeerTest, AnEventPostsWithTheSecretAndPushesThroughTheCloud) {
  const std::string port = sink_.WaitLine("port ").substr(5);
  rules::Action post;
  post.kind = "http_post";
  post.url = "http://127.0.0.1:" + port + "/hook";
  post.headers = {{"Authorization", "Bearer t0ps3cret"}};
  post.body = R"({"what":"{{object}}"})";
  rules::Action notify;
  notify.kind = "notify";
  const std::string bike = PutLock("bike", {post, notify});
  EXPECT_EQ(store::GetLock(*store, bike).definition.find("t0ps3cret"), std::string::npos);
  PutRule(R"({"enabled":true,"trigger":{"kind":"lock_removed"},"cameras":["cam1"],"actions":[{"kind":"notify"}]})");

  Report(Event(bike, "lock_removed"));
  const json::Json got = json::Parse(sink_.WaitLine("req ", 20s).substr(4));
  EXPECT_EQ(got["path"], "/hook");
  EXPECT_EQ(got["auth"], "Bearer t0ps3cret");
  EXPECT_EQ(got["body"], R"({"what":"bike"})");

  const auto pushes = fake_.Requests("POST", "/notify");
  ASSERT_EQ(pushes.size(), 2u);  // the lock's own, then the rule's
  for (const auto& p : pushes) {
    EXPECT_TRUE(p.auth_ok);
    const json::Json body = json::Parse(p.body);
    EXPECT_EQ(body["category"], "lock_alert");
    EXPECT_EQ(body["loc_key"], "event.object_removed");
    EXPECT_EQ(body["loc_args"], json::Json(Strings{"bike", "Porch"}));
    EXPECT_EQ(body["title_loc_key"], "lock.push.removed");
    EXPECT_EQ(body["title_loc_args"], json::Json(Strings{"bike"}));
    EXPECT_EQ(body["lock_id"], bike);
    EXPECT_EQ(body["level"], "time_sensitive");
  }
}

}  // namespace
}  // namespace tavrel::worker
