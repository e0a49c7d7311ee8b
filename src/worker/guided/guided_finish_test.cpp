#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "base/json.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "vision/skeleton/carrier.h"
#include "worker/guided/guided_control_testing.h"

namespace tavrel::worker {
namespace {

using testkit::Eventually;

class GuidedFinish : public testing::GuidedKit {
 protected:
  ApiReply Finish(const GuidedSession& s, const std::string& body = "") {
    return Call("POST", "/v1/guided/" + s.id + "/finish", body);
  }
  size_t Stored() { return g_->ListSamples(person_).size(); }
};

int Rank(const std::string& type) { return type == "face" ? 0 : type == "body" ? 1 : 2; }

TEST_F(GuidedFinish, BeforeAnyCaptureNothingIsStoredAndTheSessionGoesOn) {
  const auto s = Start();
  const ApiReply early = Finish(*s);
  EXPECT_EQ(early.status, 422) << early.text;
  EXPECT_EQ(early.body["error"]["code"], "nothing_captured");
  EXPECT_EQ(early.body["error"]["message"], "no good sample was taken yet; nothing is stored");
  EXPECT_EQ(state_.Running(), s);
  EXPECT_EQ(Stored(), 0u);
  EXPECT_EQ(Finish(*s, R"({"now":true})").status, 422) << "an unknown key";
  Capture(*s);
  EXPECT_EQ(Finish(*s, "{}").status, 202);
}

TEST_F(GuidedFinish, StoresFacesThenBodiesThenSkeletonsAndEnrolsWhatHasAModel) {
  const auto s = Start();
  Capture(*s);
  auto stream = OpenStream(s->id);
  ASSERT_TRUE(stream->w.WaitFor("event: status"));
  testkit::LogCapture logs;
  const ApiReply done = Finish(*s);
  ASSERT_EQ(done.status, 202) << done.text;

  const json::Json& samples = done.body["samples"];
  ASSERT_TRUE(samples.is_array());
  std::vector<std::string> types, faces;
  for (const auto& smp : samples) {
    types.push_back(smp["type"]);
    EXPECT_EQ(smp["source"], "guided");
    EXPECT_EQ(smp["origin"], "user");
    EXPECT_EQ(smp["guided"]["session_id"], s->id);
    EXPECT_GE(smp["guided"]["step"].get<int>(), 1);
    if (smp["type"] == "face") faces.push_back(smp["id"]);
  }
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end(), [](const std::string& a, const std::string& b) {
    return Rank(a) < Rank(b);
  })) << samples.dump();
  for (const char* type : {"face", "body", "skeleton"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type << " in " << samples.dump();
  }
  EXPECT_EQ(Stored(), samples.size());

  // Only faces have a model: the job is over the face samples alone.
  ASSERT_TRUE(done.body["job_id"].is_string());
  EXPECT_EQ(done.body["job"]["id"], done.body["job_id"]);
  EXPECT_EQ(done.body["job"]["total"], faces.size());
  ASSERT_TRUE(done.body["coverage"].is_array());
  EXPECT_EQ(done.body["coverage"].size(), 9u);
  for (const char* key : {"key", "type", "count", "need", "done", "essential", "extra", "skipped"}) {
    EXPECT_TRUE(done.body["coverage"][0].contains(key)) << key;
  }

  // A skeleton sample carries the camera and the session in its picture.
  for (const auto& smp : samples) {
    if (smp["type"] != "skeleton") continue;
    const skeleton::Record rec = skeleton::Extract(g_->Original(smp["id"]));
    EXPECT_EQ(rec.camera, kCamera);
    EXPECT_EQ(rec.session, s->id);
  }

  // The session ended with the job; its stream got the end.
  EXPECT_EQ(state_.Running(), nullptr);
  const json::Json end = {{"job_id", done.body["job_id"]}, {"reason", "finished"}, {"session_id", s->id}};
  stream->serve.join();
  EXPECT_NE(stream->w.Sent().find("event: end\ndata: "), std::string::npos);
  EXPECT_EQ(json::Parse(s->end_msg), end);
  EXPECT_EQ(Finish(*s).status, 404);
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->m.Captures().empty()) << "the captures are dropped at the end";
  }
  // The captures never reach a log line.
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find("Ana Guided"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xFF\xD8"), std::string::npos) << line;
  }
}

TEST_F(GuidedFinish, WithoutAModelForAnyTypeNoJobStarts) {
  ex_.face_model = false;
  // The starting viewer finishes: its grant is named, since trust may have
  // skipped the face-profile check.
  const auto s = Start("g-ana");
  role_ = Role::kViewer;
  viewer_cameras_ = {kCamera};
  Capture(*s);
  testkit::LogCapture logs;
  const ApiReply done = Finish(*s);
  ASSERT_EQ(done.status, 202) << done.text;
  EXPECT_TRUE(done.body["job_id"].is_null());
  EXPECT_TRUE(done.body["job"].is_null());
  EXPECT_FALSE(done.body["samples"].empty());
  EXPECT_EQ(json::Parse(s->end_msg), json::Parse(R"({"session_id":")" + s->id + R"(","reason":"finished"})"));
  EXPECT_EQ(logs.With({"guided enrollment finishing", "session_id=" + s->id + " grant_id=g-ana"}).size(), 1u);
}

// The person's job still runs when the wait for it ends: the samples stay
// stored, pending, and the reply names that job.
TEST_F(GuidedFinish, AJobOfThePersonStillRunningAnswersJobRunning) {
  const auto s = Start();
  Capture(*s);
  g_->AddSample(person_, "face", testing::ScriptedJpeg("gate"), "phone", "user");
  const std::string running = g_->StartEnrollment(person_, {}).id;
  auto finish = std::async(std::launch::async, [&] { return Finish(*s); });
  ASSERT_TRUE(Eventually([&] { return Stored() > 1; }));
  // StartEnrollment's 30 s bound, on the worker's clock. The clock goes on
  // until the finish answers: on a loaded machine its wait may begin after
  // the first seconds went by.
  for (int i = 0; i < 600 && finish.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
    clock_.Advance(base::Millis(1'000));
  }
  ASSERT_EQ(finish.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the wait has no bound";
  const ApiReply r = finish.get();
  ASSERT_EQ(r.status, 409) << r.text;
  EXPECT_EQ(r.body["error"]["code"], "job_running");
  EXPECT_EQ(r.body["error"]["message"],
            "an enrollment job is already queued or running for this person; the samples are stored, pending");
  EXPECT_EQ(r.body["error"]["job_id"], running);
  EXPECT_EQ(r.body["error"]["samples"].size() + 1, Stored());
  EXPECT_EQ(json::Parse(s->end_msg), json::Parse(R"({"session_id":")" + s->id + R"(","reason":"finished"})"));
}

// The first finish waits for the person's running job after storing; a
// second finish meanwhile is refused and stores nothing.
TEST_F(GuidedFinish, TwoFinishesAtOnceStoreTheCapturesOnce) {
  const auto s = Start();
  Capture(*s);
  size_t captures = 0;
  {
    std::lock_guard lock(s->mu);
    captures = s->m.Captures().size();
  }
  ASSERT_GT(captures, 0u);
  g_->AddSample(person_, "face", testing::ScriptedJpeg("gate"), "phone", "user");
  const std::string running = g_->StartEnrollment(person_, {}).id;

  auto first = std::async(std::launch::async, [&] { return Finish(*s); });
  ASSERT_TRUE(Eventually([&] { return Stored() == 1 + captures; }));
  const ApiReply second = Finish(*s);
  EXPECT_EQ(second.status, 409) << second.text;
  EXPECT_EQ(second.body["error"]["code"], "guided_busy");
  EXPECT_EQ(Stored(), 1 + captures);
  EXPECT_EQ(state_.Running(), s) << "the first is still finishing";

  ex_.Open();  // the running job ends; the first finish starts its own
  const ApiReply done = first.get();
  ASSERT_EQ(done.status, 202) << done.text;
  EXPECT_NE(done.body["job_id"], running);
  EXPECT_EQ(Stored(), 1 + captures);
}

}  // namespace
}  // namespace tavrel::worker
