#include "worker/people/gallery_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "httpserver/recorder.h"
#include "testkit/log_capture.h"
#include "vision/gallery/errors.h"
#include "worker/people/gallery_id.h"

namespace tavrel::worker {
namespace {

json::Json Reply(const std::exception& e, int& status) {
  httpserver::ResponseRecorder w;
  GalleryError(w, "people", "person", e, "models_missing");
  status = w.status();
  return json::Parse(w.body());
}

TEST(GalleryErrorTest, AnswersEachConditionAlsoWhenWrapped) {
  const struct {
    Error error;
    int status;
    json::Json want;
  } cases[] = {
      {Error(gallery::kErrNotFound), 404, {{"code", "not_found"}, {"message", "no such person"}}},
      {Wrap("people", Error(gallery::kErrNotFound)), 404, {{"code", "not_found"}, {"message", "no such person"}}},
      {Error(gallery::kErrConsentRequired),
       422,
       {{"code", "consent_required"}, {"message", "the person's consent is required"}}},
      {Error(gallery::kErrExists), 409, {{"code", "name_taken"}, {"message", "a group with this name exists"}}},
      {Error(gallery::kErrTooLarge), 413, {{"code", "too_large"}, {"message", "sample too large"}}},
      {Error(gallery::kErrNoExtractor),
       503,
       {{"code", "analysis_unavailable"},
        {"message", "recognition models are not loaded on this mini PC"},
        {"reason", "models_missing"}}},
      {Error(gallery::kErrFamilyProtected),
       409,
       {{"code", "protected"}, {"message", "the family group cannot be deleted"}}},
      {Error(gallery::kErrNotConflict), 409, {{"code", "not_conflict"}, {"message", "the sample is not in conflict"}}},
      {gallery::Invalid("name"), 422, {{"code", "invalid_request"}, {"message", "invalid person"}}},
      {Error(gallery::kErrClosed), 500, {{"code", "internal"}, {"message", "internal error"}}},
  };
  for (const auto& c : cases) {
    int status = 0;
    const json::Json reply = Reply(c.error, status);
    EXPECT_EQ(status, c.status) << c.error.what();
    EXPECT_EQ(reply["error"], c.want) << c.error.what();
  }
}

TEST(GalleryErrorTest, AJobRunningCarriesItsID) {
  int status = 0;
  const json::Json reply = Reply(gallery::JobRunningError("job_0123456789abcdef"), status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(reply["error"], json::Json({{"code", "job_running"},
                                        {"message", "an enrollment job is already queued or running for this person"},
                                        {"job_id", "job_0123456789abcdef"}}));
}

TEST(GalleryErrorTest, AnythingElseIsLoggedWithTheAreaNotTheText) {
  testkit::LogCapture logs;
  int status = 0;
  Reply(std::runtime_error("secret detail"), status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(logs.With({"internal error", "people"}).size(), 1u);
  EXPECT_TRUE(logs.With({"secret detail"}).empty());
}

TEST(GalleryIDTest, TakesThePrefixAndSixteenLowerHexDigits) {
  const struct {
    const char* prefix;
    const char* id;
    bool ok;
  } cases[] = {
      {"per", "per_0123456789abcdef", true},  {"per", "per_0123456789ABCDEF", false},
      {"per", "per_0123456789abcde", false},  {"per", "per_0123456789abcdef0", false},
      {"per", "grp_0123456789abcdef", false}, {"grp", "grp_family", true},
      {"per", "grp_family", false},           {"smp", "smp_ffffffffffffffff", true},
      {"job", "job-0123456789abcdef", false}, {"evt", "evt_0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidGalleryID(c.prefix, c.id), c.ok) << c.prefix << " " << c.id;
}

TEST(GalleryIDTest, PathValuesOfAnotherFormAreNotFound) {
  httpserver::Request r;
  r.SetPathValue("pid", "per_0123456789abcdef");
  r.SetPathValue("jid", "per_0123456789abcdef");
  httpserver::ResponseRecorder ok, bad;
  EXPECT_EQ(PersonID(ok, r), "per_0123456789abcdef");
  EXPECT_EQ(ok.body(), "");
  EXPECT_EQ(JobID(bad, r), std::nullopt);
  EXPECT_EQ(bad.status(), 404);
  EXPECT_EQ(json::Parse(bad.body())["error"], (json::Json{{"code", "not_found"}, {"message", "no such job"}}));
}

}  // namespace
}  // namespace tavrel::worker
