#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "worker/guided/guided_control.h"
#include "worker/guided/guided_control_testing.h"

namespace tavrel::worker {
namespace {

using testkit::Eventually;

class GuidedControl : public testing::GuidedKit {};

TEST(GuidedIds, OnlyTheSessionPattern) {
  EXPECT_TRUE(GuidedIdOK("gse_0123456789abcdef"));
  for (const char* bad : {"", "gse_", "gse_0123456789abcde", "gse_0123456789abcdef0", "gse_0123456789ABCDEF",
                          "gsx_0123456789abcdef", "gse_0123456789abcdeg", "per_0123456789abcdef"}) {
    EXPECT_FALSE(GuidedIdOK(bad)) << bad;
  }
}

TEST_F(GuidedControl, TheSessionIsReachedOnlyByItsIdAndItsStarter) {
  const auto s = Start();
  struct Case {
    std::string what, path;
    Role role;
    std::vector<std::string> cameras;
    std::string grant;
    int want;
  } cases[] = {
      {"owner", "/v1/guided/" + s->id + "/trust", Role::kOwner, {}, "", 200},
      {"malformed id", "/v1/guided/gse_XYZ/trust", Role::kOwner, {}, "", 404},
      {"another id", "/v1/guided/gse_0000000000000000/trust", Role::kOwner, {}, "", 404},
      {"a viewer who did not start it", "/v1/guided/" + s->id + "/trust", Role::kViewer, {kCamera}, "g-ana", 404},
  };
  for (const Case& c : cases) {
    role_ = c.role;
    viewer_cameras_ = c.cameras;
    viewer_grant_ = c.grant;
    const ApiReply reply = Call("POST", c.path);
    EXPECT_EQ(reply.status, c.want) << c.what << ": " << reply.text;
    if (c.want == 404) {
      EXPECT_EQ(reply.body["error"]["message"], "no such guided session") << c.what;
    }
  }
}

TEST_F(GuidedControl, AViewerReachesItsOwnSessionWhileItsShareHoldsTheCamera) {
  const auto s = Start("g-ana");
  role_ = Role::kViewer;
  viewer_cameras_ = {kCamera};
  testkit::LogCapture logs;
  EXPECT_EQ(Call("POST", "/v1/guided/" + s->id + "/trust").status, 200);
  // Trust skips the face-profile check: the viewer's grant is named.
  EXPECT_EQ(logs.With({"guided profile check overridden", "session_id=" + s->id + " grant_id=g-ana"}).size(), 1u);
  viewer_grant_ = "g-other";
  EXPECT_EQ(Call("POST", "/v1/guided/" + s->id + "/trust").status, 404);
  viewer_grant_ = "g-ana";
  viewer_cameras_ = {"c2"};
  const ApiReply gone = Call("POST", "/v1/guided/" + s->id + "/trust");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["error"]["message"], "no such guided session");
}

TEST_F(GuidedControl, TrustTakesNothingOrTheEmptyObject) {
  const auto s = Start();
  const std::string path = "/v1/guided/" + s->id + "/trust";
  const ApiReply bad = Call("POST", path, R"({"trusted":true})");
  EXPECT_EQ(bad.status, 422) << bad.text;
  EXPECT_EQ(bad.body["error"]["code"], "invalid_request");
  for (const std::string body : {"", "{}"}) {
    const ApiReply ok = Call("POST", path, body);
    ASSERT_EQ(ok.status, 200) << ok.text;
    EXPECT_EQ(ok.body["trusted"], true);
    EXPECT_EQ(ok.body["session_id"], s->id);
    std::lock_guard lock(s->mu);
    EXPECT_EQ(json::Parse(s->last), ok.body) << "the reply is the status published";
  }
}

TEST_F(GuidedControl, TargetNeedsATrackStillInView) {
  const auto s = Start();
  const std::string path = "/v1/guided/" + s->id + "/target";
  for (const std::string body : {R"({"track_id":0})", "{}"}) {
    const ApiReply r = Call("POST", path, body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(r.body["error"]["message"], "track_id is required") << body;
  }
  EXPECT_EQ(Call("POST", path, R"({"track_id":-1})").status, 422);
  EXPECT_EQ(Call("POST", path, "").status, 415) << "the body is required";
  {
    // Tracks 1 and 2 in view; then only track 1 for more than 3 s.
    std::lock_guard lock(s->mu);
    int64_t t = clock_.NowMs();
    // As the session task does: the seen list picks, then the engine observes.
    guided::FrameObs two = guided::testing::CrowdedFrame(t += 500);
    s->m.Pick(*two.seen, two.at_ms);
    s->m.Observe(two);
    for (int i = 0; i < 8; ++i) {
      guided::FrameObs one = guided::testing::Person(t += 500, std::nullopt);
      one.seen = std::vector<guided::Seen>{two.seen->front()};
      s->m.Pick(*one.seen, one.at_ms);
      s->m.Observe(one);
    }
    s->last_seen = t;
  }
  const ApiReply stale = Call("POST", path, R"({"track_id":2})");
  EXPECT_EQ(stale.status, 422) << stale.text;
  EXPECT_EQ(stale.body["error"]["code"], "not_in_view");
  EXPECT_EQ(stale.body["error"]["message"], "this person is not in view any more");
  EXPECT_EQ(Call("POST", path, R"({"track_id":9})").body["error"]["code"], "not_in_view") << "never seen";
  const ApiReply chosen = Call("POST", path, R"({"track_id":1})");
  ASSERT_EQ(chosen.status, 200) << chosen.text;
  EXPECT_EQ(chosen.body["restarted"], false);
  EXPECT_EQ(chosen.body["status"]["session_id"], s->id);
}

TEST_F(GuidedControl, CancelEndsTheSessionOnce) {
  const auto s = Start();
  const std::string path = "/v1/guided/" + s->id;
  const ApiReply first = Call("DELETE", path);
  EXPECT_EQ(first.status, 204);
  EXPECT_TRUE(first.text.empty());
  EXPECT_EQ(state_.Running(), nullptr);
  EXPECT_TRUE(s->done.Fired());
  EXPECT_EQ(json::Parse(s->end_msg), json::Parse(R"({"session_id":")" + s->id + R"(","reason":"canceled"})"));
  EXPECT_EQ(Call("DELETE", path).status, 404);
  EXPECT_EQ(Call("POST", path + "/trust").status, 404);
}

// The stream: the last status first, then each new one; at the end the
// statuses still queued and one "end" event.
TEST_F(GuidedControl, TheStreamGivesTheLastStatusFirstAndOneEnd) {
  const auto s = Start();
  std::string first;
  {
    std::lock_guard lock(s->mu);
    first = s->last;
  }
  auto stream = OpenStream(s->id);
  ASSERT_TRUE(stream->w.WaitFor("event: status\ndata: " + first + "\n\n"));
  EXPECT_EQ(stream->w.status(), 200);
  EXPECT_EQ(stream->w.Header().Value("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->w.Header().Value("Cache-Control"), "no-store");
  const ApiReply trusted = Call("POST", "/v1/guided/" + s->id + "/trust");
  ASSERT_EQ(trusted.status, 200);
  std::string second;
  {
    std::lock_guard lock(s->mu);
    second = s->last;
  }
  EXPECT_NE(second, first);
  ASSERT_TRUE(stream->w.WaitFor("event: status\ndata: " + second + "\n\n"));
  EXPECT_EQ(Call("DELETE", "/v1/guided/" + s->id).status, 204);
  stream->serve.join();
  const std::string sent = stream->w.Sent();
  const std::string end = "event: end\ndata: " + s->end_msg + "\n\n";
  EXPECT_EQ(sent.find(end), sent.size() - end.size()) << sent;
  EXPECT_EQ(sent.find("event: end"), sent.rfind("event: end")) << "one end";
  EXPECT_EQ(Subscribers(*s), 0u);
}

TEST_F(GuidedControl, AStreamKeepsItsSessionAliveAndSendsKeepAlives) {
  const auto s = Start();
  auto stream = OpenStream(s->id);
  ASSERT_TRUE(stream->w.WaitFor("event: status"));
  ASSERT_TRUE(Eventually([&] { return Subscribers(*s) == 1; }));
  // The stream's ticker and its wait for statuses.
  clock_.WaitForSleepers(2);
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->active, clock_.NowMs()) << "subscribing is activity";
  }
  clock_.Advance(base::Millis(14'999));
  clock_.Advance(base::Millis(1));
  ASSERT_TRUE(stream->w.WaitFor(": keepalive\n\n"));
  EXPECT_EQ(stream->w.Sent().find(": keepalive"), stream->w.Sent().rfind(": keepalive"));
  stream->serve.request_stop();  // the client goes
  stream->serve.join();
  EXPECT_EQ(Subscribers(*s), 0u);
  EXPECT_EQ(state_.Running(), s) << "the session goes on";
}

TEST_F(GuidedControl, AStreamThatIsNotReadHoldsEightStatusesAtMost) {
  const auto s = Start();
  auto stream = OpenStream(s->id);
  ASSERT_TRUE(stream->w.WaitFor("event: status"));
  ASSERT_TRUE(Eventually([&] { return Subscribers(*s) == 1; }));
  stream->w.Gate(false);
  // The first status after the gate closed is held in the writer; the rest
  // queue, the oldest dropped.
  for (int i = 0; i < 50; ++i) {
    const int64_t now = clock_.NowMs();
    std::lock_guard lock(s->mu);
    PublishLocked(*s, now, s->m.Tick(now + i));
    if (i == 0) {
      s->mu.unlock();
      EXPECT_TRUE(stream->w.WaitHeld());
      s->mu.lock();
    }
  }
  std::shared_ptr<GuidedSubscriber> sub;
  {
    std::lock_guard lock(s->mu);
    sub = *s->subs.begin();
  }
  EXPECT_EQ(sub->Size(), GuidedSubscriber::kCapacity);
  stream->w.Gate(true);
  EXPECT_EQ(Call("DELETE", "/v1/guided/" + s->id).status, 204);
  stream->serve.join();
  const std::string sent = stream->w.Sent();
  size_t statuses = 0;
  for (size_t at = sent.find("event: status"); at != std::string::npos; at = sent.find("event: status", at + 1)) {
    ++statuses;
  }
  // The first, the one held, the newest eight.
  EXPECT_EQ(statuses, 2 + GuidedSubscriber::kCapacity) << sent;
}

TEST_F(GuidedControl, StreamsPerSessionAreBounded) {
  const auto s = Start();
  std::vector<std::unique_ptr<Open>> streams;
  for (size_t i = 0; i < kGuidedStreams; ++i) streams.push_back(OpenStream(s->id));
  ASSERT_TRUE(Eventually([&] { return Subscribers(*s) == kGuidedStreams; }));
  const ApiReply more = Call("GET", "/v1/guided/" + s->id + "/events");
  EXPECT_EQ(more.status, 503);
  EXPECT_EQ(more.body["error"]["code"], "busy");
  EXPECT_EQ(Subscribers(*s), kGuidedStreams);
}

}  // namespace
}  // namespace tavrel::worker
