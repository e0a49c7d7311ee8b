#include <gtest/gtest.h>

#include <thread>

#include "vision/gallery/job_fixture_testing.h"
#include "vision/identify/accumulator.h"

namespace tavrel::gallery {
namespace {

using Texts_ = std::vector<std::string>;

std::string Hex16(int i) {
  char b[17];
  std::snprintf(b, sizeof b, "%016x", i);
  return b;
}

class JobsTest : public JobFixture {};

TEST_F(JobsTest, AnEmptyJobCompletesAtOnceWithItsFourEvents) {
  // A gated job of someone else keeps the runner busy while we subscribe.
  const std::string other = Person("Bob");
  ext_.SetScript("p1-0", {.gate = true});
  Add(other, "p1-0");
  const Job first = store_->StartEnrollment(other, {});
  ASSERT_TRUE(ext_.WaitCalls(1));
  const std::string ann = Person();
  const Job job = store_->StartEnrollment(ann, {});
  EXPECT_EQ(job.state, "queued");
  EXPECT_EQ(job.total, 0);
  Subscription sub = store_->Subscribe(job.id);
  ext_.Open();
  const Texts_ got = Texts(sub);
  EXPECT_TRUE(SeenAs(got, {"progress:quality:0/0", "progress:update:0/0", "progress:validate:0/0", "done:completed"}))
      << ::testing::PrintToString(got);
  EXPECT_EQ(got.at(got.size() - 2), "progress:validate:0/0");
  EXPECT_EQ(WaitJob(first.id).state, "completed");
  // Subscribing after "done" gives the one "done" event.
  Subscription late = store_->Subscribe(job.id);
  EXPECT_EQ(Texts(late), Texts_{"done:completed"});
}

TEST_F(JobsTest, OneJobPerPersonAndJobsRunInOrder) {
  const std::string ann = Person(), bob = Person("Bob");
  ext_.SetScript("p1-0", {.gate = true});
  Add(ann, "p1-0");
  Add(bob, "p2-0");
  const Job first = store_->StartEnrollment(ann, {});
  try {
    store_->StartEnrollment(ann, {});
    ADD_FAILURE() << "a second job started";
  } catch (const JobRunningError& e) {
    EXPECT_EQ(e.job_id(), first.id);
    EXPECT_TRUE(e.Is(kErrJobRunning));
  }
  const Job second = store_->StartEnrollment(bob, {});
  ext_.Open();
  EXPECT_EQ(WaitJob(second.id).state, "completed");
  EXPECT_EQ(WaitJob(first.id).accepted, 1);
  const auto calls = ext_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].bytes, "p1-0");
  EXPECT_EQ(calls[1].bytes, "p2-0");
  EXPECT_EQ(calls[0].source, "phone");
}

TEST_F(JobsTest, YieldRunsBetweenItemsWithoutTheWriteLock) {
  store_.reset();
  std::atomic<int> yields{0};
  StoreOptions o;
  o.extractor = &ext_;
  o.clock = &clock_;
  Store* self = nullptr;
  // A write inside yield would deadlock if the runner held the write lock.
  o.yield = [&] {
    self->Update([](Wtx&) {});
    ++yields;
  };
  store_ = OpenStore(TestKey(), std::move(o));
  self = store_.get();
  const std::string ann = Person();
  for (const char* t : {"p1-0", "p1-1", "p1-2"}) Add(ann, t);
  EXPECT_EQ(WaitJob(store_->StartEnrollment(ann, {}).id).done, 3);
  EXPECT_EQ(yields, 3);
}

TEST_F(JobsTest, BadExplicitListsCreateNoJob) {
  const std::string ann = Person(), bob = Person("Bob");
  const std::string mine = Add(ann, "p1-0"), theirs = Add(bob, "p2-0");
  for (const auto& list : {std::vector<std::string>{mine, "smp_0000000000000000"}, {theirs}, {mine, mine}}) {
    EXPECT_EQ(ErrorText([&] { store_->StartEnrollment(ann, list); }), "gallery: not found");
  }
  EXPECT_EQ(ErrorText([&] { store_->StartEnrollment("per_0000000000000000", {}); }), "gallery: not found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs"), 0);
  GalleryTest plain;
  auto no_extractor = plain.OpenStore();
  const std::string p = no_extractor->CreatePerson("Cy", true).id;
  EXPECT_EQ(ErrorText([&] { no_extractor->StartEnrollment(p, {}); }), "gallery: no extractor configured");
}

TEST_F(JobsTest, ModalitiesWithoutAModelAreLeftOutAndSkipped) {
  const std::string ann = Person();
  const std::string face = Add(ann, "p1-0"), skel = Add(ann, "skeleton picture", "skeleton");
  const Job implicit = store_->StartEnrollment(ann, {});
  EXPECT_EQ(implicit.total, 1);
  WaitJob(implicit.id);
  const Job expl = store_->StartEnrollment(ann, {skel, face});
  const Job done = WaitJob(expl.id);
  EXPECT_EQ(done.done, 2);
  EXPECT_EQ(done.accepted, 0);  // the face is up to date, the skeleton has no model
  EXPECT_EQ(ext_.calls().size(), 1u);
  EXPECT_EQ(store_->GetSample(skel).status, "pending");
}

TEST_F(JobsTest, AcceptedSamplesAreJudgedAgainOnlyAfterAModelChange) {
  const std::string ann = Person();
  const std::string face = Add(ann, "p1-0");
  WaitJob(store_->StartEnrollment(ann, {}).id);
  WaitJob(store_->StartEnrollment(ann, {face}).id);
  EXPECT_EQ(ext_.calls().size(), 1u);
  ext_.SetModel("face", {"arcface", "2"});
  const Job again = WaitJob(store_->StartEnrollment(ann, {face}).id);
  EXPECT_EQ(ext_.calls().size(), 2u);
  EXPECT_EQ(again.accepted, 1);
  EXPECT_EQ(store_->GetSample(face).model, (ModelTag{"arcface", "2"}));
}

TEST_F(JobsTest, CancelQueuedRunningAndEndedJobs) {
  const std::string ann = Person(), bob = Person("Bob");
  ext_.SetScript("p1-0", {.gate = true});
  Add(ann, "p1-0");
  Add(ann, "p1-1");
  Add(bob, "p2-0");
  const Job running = store_->StartEnrollment(ann, {});
  ASSERT_TRUE(ext_.WaitCalls(1));
  const Job queued = store_->StartEnrollment(bob, {});
  Subscription sub = store_->Subscribe(queued.id);

  const Job q = store_->CancelJob(queued.id);
  EXPECT_EQ(q.state, "canceled");
  EXPECT_TRUE(q.finished_at.has_value());
  EXPECT_EQ(Texts(sub), Texts_{"done:canceled"});

  const Job r = store_->CancelJob(running.id);
  EXPECT_EQ(r.state, "running");
  ext_.Open();
  const Job ended = WaitJob(running.id);
  EXPECT_EQ(ended.state, "canceled");
  EXPECT_EQ(ended.done, 1);           // the item in progress finished, the next never started
  EXPECT_EQ(ended.step, "validate");  // the profile was still rebuilt
  EXPECT_EQ(ext_.calls().size(), 1u);

  Subscription after = store_->Subscribe(ended.id);
  const Job same = store_->CancelJob(ended.id);
  EXPECT_EQ(same.state, "canceled");
  EXPECT_EQ(same.finished_at, ended.finished_at);
  EXPECT_EQ(Texts(after), Texts_{"done:canceled"});
  EXPECT_EQ(ErrorText([&] { store_->CancelJob("job_0000000000000000"); }), "gallery: not found");
}

TEST_F(JobsTest, ARejectedSampleKeepsItsQualityAndThumbnailButNoEmbedding) {
  const std::string ann = Person();
  ext_.SetScript("no face here", {.reason = "no_face", .thumb = {'T'}});
  const std::string id = Add(ann, "no face here");
  const Job job = WaitJob(store_->StartEnrollment(ann, {}).id);
  EXPECT_EQ(job.rejected, 1);
  const Sample s = store_->GetSample(id);
  EXPECT_EQ(s.status, "rejected");
  EXPECT_EQ(s.reason, "no_face");
  EXPECT_FLOAT_EQ(s.quality, 0.8f);
  EXPECT_EQ(s.pose, "front");
  EXPECT_EQ(store_->Thumb(id), base::Bytes{'T'});
  EXPECT_EQ(store_->SampleEmbedding(id), std::nullopt);
}

TEST_F(JobsTest, AnEndToEndEnrolmentIsSeenInOrderAndLogged) {
  const std::string ann = Person();
  ext_.SetScript("p1-0", {.gate = true});
  for (const char* t : {"p1-0", "p1-1", "p1-2"}) Add(ann, t);
  const Job job = store_->StartEnrollment(ann, {});
  ASSERT_TRUE(ext_.WaitCalls(1));
  Subscription sub = store_->Subscribe(job.id);
  ext_.Open();
  const Texts_ got = Texts(sub);
  EXPECT_TRUE(SeenAs(got, {"progress:quality:0/3", "sample:accepted:", "progress:extract:1/3",
                           "sample:accepted:", "progress:extract:2/3", "sample:accepted:", "progress:extract:3/3",
                           "progress:update:3/3", "progress:validate:3/3", "done:completed"}))
      << ::testing::PrintToString(got);
  EXPECT_EQ(std::count(got.begin(), got.end(), "sample:accepted:"), 3);
  const Job done = store_->GetJob(job.id);
  EXPECT_EQ(done.accepted, 3);
  const auto index = store_->Index();
  ASSERT_EQ(index->people.size(), 1u);
  EXPECT_EQ(index->people[0].id, ann);
  ASSERT_NE(index->people[0].Face("plain"), nullptr);
  // A track showing Ann's face is decided known against the new snapshot.
  identify::Accumulator acc(identify::Config{}, clock_.NowMs());
  for (int i = 0; i < 3; ++i) acc.AddFace({clock_.NowMs(), VectorOf("p1-7"), false, 0.9f});
  const identify::Result r = acc.Decide(index.get(), clock_.NowMs());
  EXPECT_EQ(r.kind, identify::Kind::kKnown);
  EXPECT_EQ(r.person_id, ann);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"gallery: job " + job.id + " (enroll) running, 3 of 3 samples left",
                                      "gallery: job " + job.id + " completed: 3 accepted, 0 rejected, 0 conflicts"}));
}

TEST_F(JobsTest, ExtractorFailuresAndBadVectorsFailTheJob) {
  struct Case {
    const char* name;
    ScriptedExtractor::Script script;
  };
  std::vector<float> nan_vec = VectorOf("p3-1");
  nan_vec[3] = std::nanf("");
  const Case cases[] = {
      {"throws", {.fail = true}},
      {"not a number", {.plain = nan_vec}},
      {"another length", {.plain = std::vector<float>(kTestDim + 1, 0.25f)}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string p = Person("P" + std::to_string(++n));
    Add(p, "p3-0");  // a good first sample sets the stored length
    const std::string text = "p3-" + std::to_string(n + 1);
    ext_.SetScript(text, c.script);
    const std::string bad = Add(p, text);
    const Job job = WaitJob(store_->StartEnrollment(p, {}).id);
    EXPECT_EQ(job.state, "failed") << c.name;
    EXPECT_EQ(job.error, "extract_failed") << c.name;
    EXPECT_EQ(job.step, "validate") << c.name;  // an enrolment still rebuilds
    EXPECT_EQ(store_->GetSample(bad).status, "pending") << c.name;
    auto l = lines();
    EXPECT_NE(std::find(l.begin(), l.end(), "gallery: extractor failed on sample " + bad), l.end()) << c.name;
  }
}

TEST_F(JobsTest, BookkeepingFailuresAreLoggedAndTheJobStillEnds) {
  auto trigger = [&](const std::string& sql) { store_->Update([&](Wtx& tx) { tx.Exec(sql); }); };
  const std::string ann = Person(), bob = Person("Bob");
  Add(ann, "p1-0");
  // The start fails: the job stays queued until the next wake-up.
  trigger(
      "CREATE TRIGGER no_start BEFORE UPDATE OF state ON jobs WHEN NEW.state = 'running' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const Job job = store_->StartEnrollment(ann, {});
  for (int i = 0; i < 200 && lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lines(), std::vector<std::string>{"gallery: job " + job.id + " could not start"});
  EXPECT_EQ(store_->GetJob(job.id).state, "queued");
  trigger("DROP TRIGGER no_start");
  // The rebuilding final transaction fails: the fallback ends the job failed.
  trigger(
      "CREATE TRIGGER no_validate BEFORE UPDATE OF state ON jobs WHEN NEW.step = 'validate' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Add(bob, "p2-0");
  store_->StartEnrollment(bob, {});  // wakes the runner, which takes the older job first
  const Job done = WaitJob(job.id);
  EXPECT_EQ(done.state, "failed");
  EXPECT_EQ(done.error, "storage_error");
  EXPECT_EQ(done.step, "update");
  EXPECT_EQ(done.accepted, 1);
  const std::vector<std::string> l = lines();
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[1], "gallery: job " + job.id + " (enroll) running, 1 of 1 samples left");
  EXPECT_EQ(l[2], "gallery: job " + job.id + " could not update the profile");
  EXPECT_EQ(l[3], "gallery: job " + job.id + " failed: 1 accepted, 0 rejected, 0 conflicts");
}

TEST_F(JobsTest, ASampleDeletedOrMovedMidItemCountsAsDoneAndNothingElse) {
  for (const bool move : {false, true}) {
    const std::string ann = Person(move ? "Ann moved" : "Ann"), bob = Person(move ? "Bob moved" : "Bob");
    const std::string text = move ? "p3-0" : "p4-0";
    ext_.Shut();
    ext_.SetScript(text, {.gate = true});
    const std::string first = Add(ann, text);
    Add(ann, move ? "p3-1" : "p4-1");
    const Job job = store_->StartEnrollment(ann, {});
    ASSERT_TRUE(ext_.WaitCalls(ext_.calls().size() + 1));
    if (move) {
      store_->Update([&](Wtx& tx) { tx.Exec("UPDATE samples SET person_id = ? WHERE id = ?", bob, first); });
    } else {
      store_->DeleteSample(first);
    }
    ext_.Open();
    const Job done = WaitJob(job.id);
    EXPECT_EQ(done.state, "completed") << move;
    EXPECT_EQ(done.done, 2) << move;
    EXPECT_EQ(done.accepted, 1) << move;
    if (move) {
      const Sample s = store_->GetSample(first);
      EXPECT_EQ(s.status, "pending");
      EXPECT_FALSE(s.has_thumb);
    }
  }
}

TEST_F(JobsTest, DeletingThePersonMidJobEndsItWithTheDeletionsDoneEvent) {
  const std::string ann = Person(), bob = Person("Bob");
  ext_.SetScript("p1-0", {.gate = true});
  Add(ann, "p1-0");
  Add(ann, "p1-1");
  Add(bob, "p2-0");
  const Job job = store_->StartEnrollment(ann, {});
  ASSERT_TRUE(ext_.WaitCalls(1));
  const Job next = store_->StartEnrollment(bob, {});
  Subscription sub = store_->Subscribe(job.id);
  store_->DeletePerson(ann);
  ext_.Open();
  EXPECT_EQ(Texts(sub), (Texts_{"progress:quality:0/2", "done:canceled"}));  // nothing of the runner's after
  EXPECT_EQ(WaitJob(next.id).state, "completed");
  EXPECT_EQ(ErrorText([&] { store_->GetJob(job.id); }), "gallery: not found");
  EXPECT_EQ(ext_.calls().size(), 2u);
}

TEST_F(JobsTest, WaitAnswersUnknownJobsAtOnceAndEndsOnStop) {
  EXPECT_EQ(ErrorText([&] { WaitJob("job_0000000000000000"); }), "gallery: not found");
  const std::string ann = Person();
  ext_.SetScript("p1-0", {.gate = true});
  Add(ann, "p1-0");
  const Job job = store_->StartEnrollment(ann, {});
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(ErrorText([&] { store_->Wait(stop.get_token(), job.id); }), "gallery: wait canceled");
  ext_.Open();
}

TEST_F(JobsTest, CloseMidJobAndResumeAtTheNextOpen) {
  const std::string ann = Person();
  ext_.SetScript("p1-1", {.block = true});
  Add(ann, "p1-0");
  Add(ann, "p1-1");
  Add(ann, "p1-2");
  const Job job = store_->StartEnrollment(ann, {});
  ASSERT_TRUE(ext_.WaitCalls(2));
  store_->Close();  // ends the blocked extraction
  store_.reset();
  ext_.SetScript("p1-1", {});
  store_ = Open();
  const Job done = WaitJob(job.id);
  EXPECT_EQ(done.state, "completed");
  EXPECT_EQ(done.done, 3);
  EXPECT_EQ(done.accepted, 3);
  std::vector<std::string> bytes;
  for (const auto& c : ext_.calls()) bytes.push_back(c.bytes);
  // The finished item is not done again; the interrupted one is.
  EXPECT_EQ(bytes, (std::vector<std::string>{"p1-0", "p1-1", "p1-1", "p1-2"}));
}

TEST_F(JobsTest, GuidedBodySamplesExpireAsTheirFaceWasConfirmed) {
  const std::string ann = Person();
  const int64_t start = clock_.NowMs();
  const GuidedLabel face_label{"gse_1", 1, "straight", ""}, body_label{"gse_1", 5, "left", "side"};
  Add(ann, "p1-0", "face", "guided", face_label);
  const std::string guided = Add(ann, "p1-1", "body", "guided", body_label);
  const std::string upload = Add(ann, "p1-2", "body");
  WaitJob(store_->StartEnrollment(ann, {}).id);
  constexpr int64_t kHour = 3'600'000, kDays30 = 30 * 24 * kHour;
  const int64_t created = start / 1000 * 1000;
  struct Row {
    std::string origin;
    int64_t expires_at, then_expires_at;
  };
  auto row = [&](const std::string& sample) {
    Reader r = store_->Read();
    auto s = r->Query("SELECT origin, expires_at, then_expires_at FROM body_samples WHERE sample_id = ?", sample);
    EXPECT_TRUE(s.Step());
    return Row{s.Text(0), s.Int(1), s.Int(2)};
  };
  Row g = row(guided);
  EXPECT_EQ(g.origin, "face_confirmed");
  EXPECT_EQ(g.expires_at, created + 12 * kHour);
  EXPECT_EQ(g.then_expires_at, created + 12 * kHour + kDays30);
  EXPECT_EQ(store_->GetSample(guided).expires_at, (created + 12 * kHour + kDays30) / 1000);
  Row u = row(upload);
  EXPECT_EQ(u.origin, "upload");
  EXPECT_EQ(u.expires_at, start + kDays30);
  EXPECT_EQ(u.then_expires_at, 0);

  // Judged 13 hours after it was taken: no longer trusted by the face.
  const std::string late = Add(ann, "p1-3", "body", "guided", body_label);
  clock_.Advance(std::chrono::hours(13));
  WaitJob(store_->StartEnrollment(ann, {}).id);
  Row l = row(late);
  EXPECT_EQ(l.origin, "upload");
  EXPECT_EQ(l.expires_at, clock_.NowMs() + kDays30);
}

TEST_F(JobsTest, AHugeJobWithASubscriberThatNeverReadsStaysBounded) {
  const std::string ann = Person();
  constexpr int kItems = 10000;
  std::vector<std::string> ids;
  store_->Update([&](Wtx& tx) {
    for (int i = 0; i < kItems; ++i) {
      ids.push_back("smp_" + Hex16(i));
      tx.Exec(
          "INSERT INTO samples (id, person_id, type, source, origin, status, content_mac, blob, size, created_at) "
          "VALUES (?, ?, 'gait', 'phone', 'user', 'pending', x'00', '', 1, 1)",
          ids.back(), ann);
    }
  });
  ext_.SetScript("hold", {.gate = true});
  const std::string bob = Person("Bob");
  Add(bob, "hold");
  const Job hold = store_->StartEnrollment(bob, {});
  ASSERT_TRUE(ext_.WaitCalls(1));
  const Job job = store_->StartEnrollment(ann, ids);
  Subscription never_read = store_->Subscribe(job.id);
  ext_.Open();
  EXPECT_EQ(WaitJob(hold.id).state, "completed");
  const Job done = WaitJob(job.id);
  EXPECT_EQ(done.done, kItems);
  // The reader's list kept the latest progress and the end, not 10,000 events.
  EXPECT_LE(Texts(never_read).size(), kMaxEvents);
}

}  // namespace
}  // namespace tavrel::gallery
