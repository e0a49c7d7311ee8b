#include "worker/events/enrol_after_tags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "vision/gallery/extractor_testing.h"
#include "vision/gallery/gallery_testing.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;

class TagEnrolmentTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(&extractor_); }
  ~TagEnrolmentTest() override {
    extractor_.Open();  // no gated job holds the gallery's close
    tasks_.Stop();
    tasks_.Join();
    enrol_.reset();
    if (g_) g_->Close();
  }
  void Open(gallery::Extractor* extractor) {
    gallery::StoreOptions options;
    options.extractor = extractor;
    g_ = galleries_.OpenStore(gallery::TestKey(), options);
    enrol_ = std::make_unique<TagEnrolment>(TagEnrolmentOptions{.clock = &clock_,
                                                                .tasks = &tasks_,
                                                                .gallery = [this] { return g_; },
                                                                .after_read =
                                                                    [this](const std::string& p) {
                                                                      if (after_read_) after_read_(p);
                                                                    }});
    person_ = g_->CreatePerson("Ann", true).id;
  }
  std::string Sample(const std::string& text) {
    return g_->AddSample(person_, "face", base::AsBytes(text), "tag", "user").id;
  }
  // A job of the person that runs until the extractor opens.
  std::string Running() {
    const std::string id = Sample("gated");
    extractor_.SetScript("gated", {.gate = true});
    const std::string job = g_->StartEnrollment(person_, {id}).id;
    EXPECT_TRUE(extractor_.WaitCalls(1));
    return job;
  }
  bool Enrolled(const std::string& sample_id) {
    return Eventually([&] { return g_->GetSample(sample_id).status != "pending"; });
  }
  bool Unqueued() {
    return Eventually([&] { return !enrol_->Queued(person_).has_value(); });
  }

  gallery::GalleryTest galleries_;
  gallery::ScriptedExtractor extractor_;
  std::shared_ptr<gallery::Store> g_;
  base::FakeClock clock_;
  TaskGroup tasks_;
  std::function<void(const std::string&)> after_read_;
  std::unique_ptr<TagEnrolment> enrol_;
  std::string person_;
};

TEST_F(TagEnrolmentTest, TagsDuringARunningJobShareOneJobAfterIt) {
  testkit::LogCapture logs;
  const std::string running = Running();
  const std::string s1 = Sample("p1-1"), s2 = Sample("p1-2");

  const json::Json first = EnrolmentEntryJson(enrol_->QueueEnrollment(person_, {s1}));
  EXPECT_EQ(first, json::Json({{"job", nullptr}, {"person_id", person_}, {"queued", true}, {"job_id", running}}));
  // The second tag finds the entry: it only appends, without the job's id.
  const json::Json second = EnrolmentEntryJson(enrol_->QueueEnrollment(person_, {s2}));
  EXPECT_EQ(second, json::Json({{"job", nullptr}, {"person_id", person_}, {"queued", true}}));
  EXPECT_EQ(enrol_->Queued(person_), (std::vector<std::string>{s1, s2}));

  extractor_.Open();
  ASSERT_TRUE(Unqueued());
  EXPECT_TRUE(Enrolled(s1));
  EXPECT_TRUE(Enrolled(s2));
  EXPECT_EQ(logs.With({"tag enrollment started after a running job", "samples=2"}).size(), 1u);
}

TEST_F(TagEnrolmentTest, AFreePersonGetsAJobAtOnce) {
  const std::string s1 = Sample("p1-1");
  const EnrolmentEntry entry = enrol_->QueueEnrollment(person_, {s1});
  ASSERT_TRUE(entry.job.has_value());
  EXPECT_EQ(entry.job->person_id, person_);
  EXPECT_FALSE(entry.queued);
  EXPECT_FALSE(enrol_->Queued(person_).has_value());
}

TEST_F(TagEnrolmentTest, WithoutModelsTheEntryHasNoJobAndNothingIsLogged) {
  g_->Close();
  Open(nullptr);
  testkit::LogCapture logs;
  const json::Json entry = EnrolmentEntryJson(enrol_->QueueEnrollment(person_, {Sample("p1-1")}));
  EXPECT_EQ(entry, json::Json({{"job", nullptr}, {"person_id", person_}, {"queued", false}}));
  EXPECT_TRUE(logs.With({"enrollment"}).empty());
}

TEST_F(TagEnrolmentTest, StartWaitsForAJobThatEndsWithinTheBound) {
  const std::string running = Running();
  const std::string s1 = Sample("p1-1");
  auto started = std::async(std::launch::async, [&] { return enrol_->StartEnrollment({}, person_, {s1}); });
  clock_.WaitForSleepers(1);  // the 30 s bound runs on the worker's clock
  clock_.Advance(2s);
  extractor_.Open();
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  const gallery::Job job = started.get();
  EXPECT_NE(job.id, running);
  EXPECT_EQ(job.person_id, person_);
  EXPECT_TRUE(Enrolled(s1));
}

TEST_F(TagEnrolmentTest, StartGivesUpWithTheRunningJobAfterThirtySeconds) {
  const std::string running = Running();
  const std::string s1 = Sample("p1-1");
  auto started = std::async(std::launch::async, [&]() -> std::string {
    try {
      enrol_->StartEnrollment({}, person_, {s1});
    } catch (const gallery::JobRunningError& e) {
      return e.job_id();
    }
    return "";
  });
  clock_.WaitForSleepers(1);
  clock_.Advance(TagEnrolment::kStartWithin);
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(started.get(), running);
}

TEST_F(TagEnrolmentTest, AFollowerThatTimesOutLeavesNoEntryBehind) {
  const std::string running = Running();
  enrol_->QueueEnrollment(person_, {Sample("p1-1")});
  clock_.WaitForSleepers(1);
  clock_.Advance(TagEnrolment::kFollowWait);
  ASSERT_TRUE(Unqueued());
  // A later tag looks for the running job itself and is followed again,
  // rather than appending to an entry nobody follows.
  const EnrolmentEntry later = enrol_->QueueEnrollment(person_, {Sample("p1-2")});
  EXPECT_TRUE(later.queued);
  EXPECT_EQ(later.job_id, running);
}

TEST_F(TagEnrolmentTest, IdsQueuedWhileTheFollowerStartsGetAJobOfTheirOwn) {
  Running();
  const std::string s1 = Sample("p1-1"), s3 = Sample("p1-3");
  int reads = 0;
  after_read_ = [&](const std::string&) {
    if (reads++ == 0) enrol_->QueueEnrollment(person_, {s3});
  };
  enrol_->QueueEnrollment(person_, {s1});
  extractor_.Open();
  ASSERT_TRUE(Unqueued());
  EXPECT_TRUE(Enrolled(s1));
  EXPECT_TRUE(Enrolled(s3));
}

TEST_F(TagEnrolmentTest, FollowersEndWhenTheWorkerCloses) {
  Running();
  enrol_->QueueEnrollment(person_, {Sample("p1-1")});
  clock_.WaitForSleepers(1);
  tasks_.Stop();
  EXPECT_TRUE(tasks_.Wait(10s));
  EXPECT_FALSE(enrol_->Queued(person_).has_value());
}

TEST_F(TagEnrolmentTest, APersonsQueueIsBounded) {
  Running();
  enrol_->QueueEnrollment(person_, {Sample("p1-1")});
  enrol_->QueueEnrollment(person_, std::vector<std::string>(TagEnrolment::kMaxQueuedIds, "smp_0000000000000000"));
  EXPECT_EQ(enrol_->Queued(person_)->size(), TagEnrolment::kMaxQueuedIds);
}

}  // namespace
}  // namespace tavrel::worker
