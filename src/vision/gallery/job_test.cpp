#include "vision/gallery/job.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vision/gallery/gallery_testing.h"

namespace tavrel::gallery {
namespace {

class JobTest : public ::testing::Test, public GalleryTest {};

TEST_F(JobTest, ReadsJobsWithNullTimes) {
  auto s = OpenStore();
  s->Update([](Wtx& tx) {
    tx.Exec(
        "INSERT INTO jobs (id, kind, person_id, state, step, done, total, accepted, rejected, conflicts, error, "
        "created_at, started_at) VALUES ('job_a', 'enroll', 'per_1', 'failed', 'embed', 3, 4, 1, 1, 1, 'no_face', 5, "
        "6)");
    tx.Exec("INSERT INTO jobs (id, kind, state, created_at) VALUES ('job_b', 'reembed', 'queued', 5)");
  });
  nlohmann::json a = s->GetJob("job_a");
  EXPECT_EQ(a.dump(),
            R"({"accepted":1,"conflicts":1,"done":3,"error":"no_face","finished_at":null,"id":"job_a",)"
            R"("kind":"enroll","person_id":"per_1","rejected":1,"started_at":6,"state":"failed","step":"embed",)"
            R"("total":4})");
  EXPECT_TRUE(s->GetJob("job_a").Finished());
  nlohmann::json b = s->GetJob("job_b");
  EXPECT_EQ(b.dump(), R"({"accepted":0,"conflicts":0,"done":0,"finished_at":null,"id":"job_b","kind":"reembed",)"
                      R"("rejected":0,"started_at":null,"state":"queued","total":0})");
  EXPECT_FALSE(s->GetJob("job_b").Finished());
  try {
    s->GetJob("job_c");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "gallery: not found");
  }
}

TEST(CancelSet, RequestsAndClears) {
  CancelSet set;
  EXPECT_FALSE(set.Requested("job_a"));
  set.Request("job_a");
  EXPECT_TRUE(set.Requested("job_a"));
  EXPECT_FALSE(set.Requested("job_b"));
  set.Clear("job_a");
  EXPECT_FALSE(set.Requested("job_a"));
}

TEST(JobRunningError, TestsAsTheSentinelAndNamesTheJob) {
  JobRunningError e("job_0000000000000001");
  EXPECT_TRUE(e.Is(kErrJobRunning));
  EXPECT_STREQ(e.what(), "gallery: job already running: job_0000000000000001");
  EXPECT_EQ(e.job_id(), "job_0000000000000001");
}

}  // namespace
}  // namespace tavrel::gallery
