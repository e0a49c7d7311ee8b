#include <gtest/gtest.h>

#include "vision/gallery/job_fixture_testing.h"

namespace tavrel::gallery {
namespace {

class ReembedTest : public JobFixture {
 protected:
  // Rows of the table whose model differs from name/version.
  int64_t Others(const std::string& table, const ModelTag& model) {
    Reader r = store_->Read();
    return *r->QueryInt("SELECT COUNT(*) FROM " + table + " WHERE model_name != ? OR model_version != ?", model.name,
                        model.version);
  }
};

TEST_F(ReembedTest, AnEmptyJobStillSwitchesTheModels) {
  const std::string ann = Person();
  Add(ann, "p1-0");
  WaitJob(store_->StartEnrollment(ann, {}).id);
  EXPECT_EQ(store_->StaleCount(), 0);
  // A face model that was never recorded: the switch records it.
  store_->Update([](Wtx& tx) { tx.Exec("UPDATE models SET version = 'old' WHERE modality = 'face'"); });
  const Job job = WaitJob(store_->StartReembed().id);
  EXPECT_EQ(job.total, 0);
  EXPECT_EQ(job.state, "completed");
  EXPECT_EQ(job.step, "validate");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM models WHERE modality = 'face' AND version = '1'"), 1);
}

TEST_F(ReembedTest, OneReembeddingJobAtATime) {
  const std::string ann = Person();
  ext_.SetScript("p1-0", {.gate = true});
  Add(ann, "p1-0");
  store_->StartEnrollment(ann, {});
  ASSERT_TRUE(ext_.WaitCalls(1));
  const Job first = store_->StartReembed();
  try {
    store_->StartReembed();
    ADD_FAILURE() << "a second re-embedding started";
  } catch (const JobRunningError& e) {
    EXPECT_EQ(e.job_id(), first.id);
  }
  ext_.Open();
  EXPECT_EQ(WaitJob(first.id).state, "completed");
}

TEST_F(ReembedTest, ANewModelReembedsKeepsConflictsAndLeavesOnlyCurrentRows) {
  const std::string ann = Person(), bob = Person("Bob");
  for (const char* t : {"p1-0", "p1-1", "p1-2"}) Add(ann, t);
  const std::string body = Add(ann, "p1-5", "body");
  WaitJob(store_->StartEnrollment(ann, {}).id);
  // Bob's sample looks like Ann: a conflict.
  const std::string conflict = Add(bob, "p1-3");
  WaitJob(store_->StartEnrollment(bob, {}).id);
  ASSERT_EQ(store_->GetSample(conflict).status, "conflict");
  const std::string rejected = Add(bob, "nothing");
  ext_.SetScript("nothing", {.reason = "no_face"});
  const std::string pending = Add(bob, "p2-9");  // never enrolled

  const ModelTag face2{"arcface", "2"}, body2{"osnet", "2"};
  ext_.SetModel("face", face2);
  ext_.SetModel("body", body2);
  WaitJob(store_->StartEnrollment(bob, {rejected}).id);
  EXPECT_EQ(store_->StaleCount(), 5);  // four faces and the body
  const size_t calls_before = ext_.calls().size();
  const Job job = WaitJob(store_->StartReembed().id);
  EXPECT_EQ(job.state, "completed");
  EXPECT_EQ(job.total, 5);
  EXPECT_EQ(job.accepted, 5);  // the kept conflict counts as accepted
  EXPECT_EQ(ext_.calls().size(), calls_before + 5);
  const Sample c = store_->GetSample(conflict);
  EXPECT_EQ(c.status, "conflict");
  ASSERT_TRUE(c.conflict_with);
  EXPECT_EQ(c.conflict_with->person_id, ann);
  EXPECT_EQ(store_->GetSample(pending).status, "pending");
  EXPECT_EQ(store_->GetSample(body).model, body2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM embeddings WHERE model_version != '2'"), 0);
  EXPECT_EQ(Others("prototypes", face2), 0);
  EXPECT_EQ(Others("profiles", face2), 0);
  EXPECT_EQ(Others("body_samples", body2), 0);
  EXPECT_GT(Count("SELECT COUNT(*) FROM prototypes"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM models WHERE version = '2'"), 2);
  EXPECT_EQ(store_->StaleCount(), 0);
}

TEST_F(ReembedTest, AGuidedPendingBodySampleIsJudgedInFull) {
  const std::string ann = Person();
  const std::string guided = Add(ann, "p1-4", "body", "guided", GuidedLabel{"gse_2", 6, "back", "back"});
  const std::string plain = Add(ann, "p1-5", "body");  // pending, not guided: not listed
  EXPECT_EQ(store_->StaleCount(), 1);
  const Job job = WaitJob(store_->StartReembed().id);
  EXPECT_EQ(job.accepted, 1);
  EXPECT_EQ(store_->GetSample(guided).status, "accepted");
  EXPECT_EQ(store_->GetSample(plain).status, "pending");
}

TEST_F(ReembedTest, AFailedReembeddingDoesNotSwitch) {
  const std::string ann = Person();
  Add(ann, "p1-0");
  WaitJob(store_->StartEnrollment(ann, {}).id);
  ext_.SetModel("face", {"arcface", "2"});
  ext_.SetScript("p1-0", {.fail = true});
  const Job job = WaitJob(store_->StartReembed().id);
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.error, "extract_failed");
  EXPECT_EQ(job.step, "quality");  // no "update" for a failed re-embedding
  EXPECT_EQ(Count("SELECT COUNT(*) FROM models WHERE modality = 'face' AND version = '1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prototypes WHERE model_version = '1'"), 2);
  EXPECT_EQ(store_->StaleCount(), 1);
}

}  // namespace
}  // namespace tavrel::gallery
