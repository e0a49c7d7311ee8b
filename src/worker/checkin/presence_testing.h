// A presence service over a real store and a fake clock, with a recording
// viewers' hub and counted follow-ups, for the check-in writer's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "store/checkins.h"
#include "store/events.h"
#include "store/test_fixture.h"
#include "worker/checkin/checkin_state.h"
#include "worker/checkin/presence.h"
#include "worker/recorder/recording_tee.h"

namespace tavrel::worker::testing {

class RecordingHub final : public EventHub {
 public:
  void PublishEventOp(const json::Json& event, std::string_view op) override {
    if (fail) throw Error("hub refused", "hub");
    got.emplace_back(event, std::string(op));
  }
  std::vector<std::pair<json::Json, std::string>> got;
  bool fail = false;
};

inline constexpr char kPerson[] = "per_0123456789abcdef";
inline constexpr char kName[] = "Annabel Secretname";
// 2026-03-10T10:00:00Z.
inline constexpr int64_t kTen = 1'773'136'800'000;
inline constexpr int64_t kMin = 60'000;

class PresenceTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_.Set(kTen);
    state_ = std::make_unique<CheckinState>(*store_);
    presence_ = std::make_unique<Presence>(PresenceOptions{
        .store = store_.get(),
        .clock = &clock_,
        .zone = base::Zone::Named("UTC"),
        .state = state_.get(),
        .hub = &hub_,
        .person_name = [](const std::string&) { return std::string(kName); },
        .zone_checkin = [this](const FinalCheckin&) { ++zone_calls_; },
        .greet_checkin = [this](const FinalCheckin&) { ++greet_calls_; },
        .fire_rules = [this](const std::string& replaced, const FinalCheckin&) { rules_.push_back(replaced); }});
    point_ = {.id = "cpt_0000000000000001", .did = "c1", .cameras = {"c1"}, .method = "zone", .groups = {"grp_f"}};
  }
  void TearDown() override {
    presence_.reset();
    state_.reset();
    StoreTest::TearDown();
  }
  static store::Event Ev(const std::string& id, float confidence = 0.9f, int64_t at_ms = kTen) {
    return {.id = id,
            .kind = "person_known",
            .did = "c1",
            .start_ms = at_ms - 1000,
            .end_ms = at_ms,
            .person_id = kPerson,
            .group_ids = {"grp_f"},
            .confidence = confidence};
  }
  AutoResult Auto(const std::string& kind, const std::string& method, int64_t at_ms, float confidence = 0.9f) {
    auto l = state_->Lock();
    return presence_->ApplyAuto(l, point_, Ev("evt_" + std::to_string(at_ms), confidence, at_ms), kPerson, kind, method,
                                at_ms);
  }
  PersonDay Rec() {
    auto l = state_->Lock();
    return presence_->Day(l, kPerson);
  }
  // A check-in row of the person as another writer stores it.
  store::Checkin Row(const std::string& id, const std::string& kind, int64_t at_ms, const std::string& source,
                     const std::string& method, bool provisional = false) {
    store::Checkin c{.id = id,
                     .person_id = kPerson,
                     .person_key = kPerson,
                     .point_id = point_.id,
                     .kind = kind,
                     .at_ms = at_ms,
                     .source = source,
                     .method = method,
                     .provisional = provisional};
    store::PutCheckin(*store_, c);
    return c;
  }
  int64_t Rows(const std::string& table) { return Int("SELECT count(*) FROM " + table); }

  base::FakeClock clock_;
  RecordingHub hub_;
  std::unique_ptr<CheckinState> state_;
  std::unique_ptr<Presence> presence_;
  checkin::Point point_;
  int zone_calls_ = 0;
  int greet_calls_ = 0;
  std::vector<std::string> rules_;
};

}  // namespace tavrel::worker::testing
