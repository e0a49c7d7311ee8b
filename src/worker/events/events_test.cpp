// The events service on the kit, with its neighbours as fakes.
#include "worker/events/events.h"

#include <gtest/gtest.h>

#include "store/events.h"
#include "store/review.h"
#include "store/test_rows.h"
#include "worker/events/analysis_status.h"
#include "worker/hub/service_testing.h"

namespace tavrel::worker {
namespace {

class EventsTest : public ServiceKit {
 public:
  void SetUp() override {
    events_ = std::make_unique<Events>(EventsOptions{.store = &Store(),
                                                     .data_dir = dir_ / "data",
                                                     .review_json =
                                                         [](const GrantView*, const store::Review& r) {
                                                           return json::Json{{"id", r.event.id}};
                                                         },
                                                     .camera_name = {},
                                                     .person_name = {},
                                                     .delete_clips =
                                                         [this](const std::string& id) {
                                                           // What is left of the event when its clips go.
                                                           clips_.push_back(id);
                                                           left_at_clips_ = store::Members(Store(), id).size();
                                                         }});
    RouteBindings b;
    events_->BindRoutes(b);
    mux_ = GatedMux(b);
  }

  void Put(const std::string& id, int64_t start_ms, const std::string& into = "") {
    store::Event e{.id = id, .kind = "person_any", .did = "rtsp:cam1", .start_ms = start_ms};
    store::PutEvent(Store(), e);
    if (into.empty()) {
      store::PutReview(Store(), store::Review{.event = e, .kind = "person_any"});
    } else {
      store::SetMerged(Store(), id, into);
    }
  }

  std::unique_ptr<Events> events_;
  std::vector<std::string> clips_;
  size_t left_at_clips_ = 0;
};

TEST_F(EventsTest, DeleteRemovesMembersThenClipsThenTheEventItself) {
  const std::string shown = "evt_00000000000000a1", m1 = "evt_00000000000000a2", m2 = "evt_00000000000000a3";
  Put(shown, 1000);
  Put(m1, 1100, shown);
  Put(m2, 1200, shown);
  EXPECT_EQ(Call("DELETE", "/v1/events/" + shown).status, 204);
  EXPECT_EQ(clips_, std::vector<std::string>{shown});
  // Only the event's own row was left when its clips went.
  EXPECT_EQ(left_at_clips_, 1u);
  for (const auto& id : {shown, m1, m2}) {
    EXPECT_TRUE(store::testing::ThrowsNotFound([&] { store::GetEvent(Store(), id); })) << id;
  }
}

TEST_F(EventsTest, DeletingAMergedRowTakesOnlyThatRow) {
  const std::string shown = "evt_00000000000000b1", member = "evt_00000000000000b2";
  Put(shown, 1000);
  Put(member, 1100, shown);
  EXPECT_EQ(Call("DELETE", "/v1/events/" + member).status, 204);
  EXPECT_EQ(store::GetEvent(Store(), shown).id, shown);
  EXPECT_EQ(clips_, std::vector<std::string>{member});
}

// A page written from each item's text is the page written from the
// objects: the same bytes with and without a next page.
TEST_F(EventsTest, APageOfItemTextsIsThePageOfTheirObjects) {
  const auto object = [](const GrantView*, const store::Review& r) {
    return json::Json{{"id", r.event.id}, {"start_ms", r.event.start_ms}, {"name", "caf\xc3\xa9 \"x\""}};
  };
  const auto pages = [&](bool as_text) {
    Events events(EventsOptions{
        .store = &Store(),
        .data_dir = dir_ / "data",
        .review_json = object,
        .review_text =
            as_text ? std::function([&](std::string& out, const store::Review& r) { out += json::Dump(object(nullptr, r)); })
                    : nullptr});
    RouteBindings b;
    events.BindRoutes(b);
    const auto mux = GatedMux(b);
    std::vector<std::string> out;
    for (const char* target : {"/v1/events", "/v1/events?limit=2", "/v1/events?limit=1", "/v1/events?kinds=vehicle"}) {
      out.push_back(ServeOn(*mux, "GET", target, "").text);
    }
    return out;
  };
  Put("evt_00000000000000d1", 1000);
  Put("evt_00000000000000d2", 2000);
  Put("evt_00000000000000d3", 2000);
  const std::vector<std::string> objects = pages(false);
  EXPECT_EQ(pages(true), objects);
  EXPECT_NE(objects[1].find("\"next\":\""), std::string::npos) << objects[1];
  EXPECT_NE(objects[3].find("\"items\":[]"), std::string::npos) << objects[3];
}

TEST_F(EventsTest, StoreFailuresAreInternalErrors) {
  Put("evt_00000000000000c1", 1000);
  Store().Close();
  for (const char* target : {"/v1/events", "/v1/events/summary?from_ms=0&to_ms=1"}) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body["error"]["message"], "internal error");
  }
}

TEST(AnalysisStatusTest, IsUnavailableWithTheRecordedReasonOrDisabled) {
  EXPECT_EQ(AnalysisStatus(nullptr, ""), json::Parse(R"({"state":"unavailable","reason":"disabled"})"));
  EXPECT_EQ(AnalysisStatus(nullptr, "runtime_missing"),
            json::Parse(R"({"state":"unavailable","reason":"runtime_missing"})"));
}

}  // namespace
}  // namespace tavrel::worker
