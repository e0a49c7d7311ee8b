// Check-in rules on a real store and gallery and the hub's executor:
// which rules a check-in fires (cooldowns across a restart, replacement by
// method, first of day, last out), the missing-check-in rules, the prunes
// and the test run.
#include "worker/checkin/checkin_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rules/secrets.h"
#include "store/test_fixture.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "worker/checkin/checkin_rules_testing.h"

namespace tavrel::worker {
namespace {

using testing::CheckinRulesKit;
using testing::Heard;

constexpr int64_t kMin = 60'000;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;
// 2026-03-10T00:00:00Z, a Tuesday.
constexpr int64_t kTue = 1'773'100'800'000;

const char kSpeak[] = R"([{"kind":"speaker","mode":"speak","text":"hi {{person}}"}])";

std::string Rule(const std::string& trigger, const std::string& extra = "", const std::string& actions = kSpeak) {
  return R"({"enabled":true,"trigger":)" + trigger + extra + R"(,"actions":)" + actions + "}";
}

class CheckinRulesTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    kit_ = std::make_unique<CheckinRulesKit>(DataDir(), KitZone());
    kit_->clock.Set(kTue + 8 * kHour);
  }
  void TearDown() override {
    kit_.reset();
    TempDirTest::TearDown();
  }
  // Writes a check-in of person now (or at at_ms) and fires the rules for it;
  // the names of the people the firings spoke to, in order.
  std::vector<std::string> CheckIn(const std::string& person, const std::string& kind, int64_t at_ms = 0,
                                   const std::string& method = "zone", const std::string& replaced = "") {
    const FinalCheckin f = kit_->Checkin(person, kind, at_ms == 0 ? kit_->clock.NowMs() : at_ms, method);
    kit_->rules->FireCheckinRules(replaced, f);
    return Spoken();
  }
  std::vector<std::string> Spoken() {
    EXPECT_TRUE(kit_->Settle());
    std::vector<std::string> out;
    for (const Heard& h : kit_->Taken()) out.push_back(h.text);
    return out;
  }
  void At(int64_t at_ms) { kit_->clock.Set(at_ms); }
  virtual base::Zone KitZone() { return base::Zone::Named("UTC"); }

  std::unique_ptr<CheckinRulesKit> kit_;
  using Strings = std::vector<std::string>;
};

TEST_F(CheckinRulesTest, ACooldownHoldsAcrossARestartFromTheStoredFiringTime) {
  const std::string ann = kit_->Person("Ann");
  const std::string rule = kit_->PutRule(Rule(R"({"kind":"checkin"})", R"(,"cooldown_seconds":600)"));
  EXPECT_EQ(CheckIn(ann, "in"), Strings{"hi Ann"});
  EXPECT_EQ(kit_->LastFired(rule), kTue + 8 * kHour) << "stored before the actions run";
  At(kTue + 8 * kHour + 5 * kMin);
  EXPECT_EQ(CheckIn(ann, "in"), Strings{});
  // A new service reads the firing time back from the store.
  kit_->rules = std::make_unique<CheckinRules>(kit_->Options());
  At(kTue + 8 * kHour + 7 * kMin);
  EXPECT_EQ(CheckIn(ann, "out"), Strings{});
  // Stamped 40 s ahead, it is past the cooldown at its own time but not now.
  At(kTue + 8 * kHour + 9 * kMin + 30'000);
  EXPECT_EQ(CheckIn(ann, "in", kTue + 8 * kHour + 10 * kMin + 10'000), Strings{});
  At(kTue + 8 * kHour + 10 * kMin);
  EXPECT_EQ(CheckIn(ann, "in"), Strings{"hi Ann"});
}

TEST_F(CheckinRulesTest, AReplacingCheckinFiresOnlyCheckinRulesThatListOtherMethods) {
  struct Case {
    std::string trigger;
    std::string replaced;
    bool fires;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"checkin","methods":["door"]})", "presence", true},
      {R"({"kind":"checkin","methods":["presence","door"]})", "presence", false},
      {R"({"kind":"checkin"})", "presence", false},
      {R"({"kind":"checkin.first_of_day"})", "presence", false},
      {R"({"kind":"checkin","methods":["door"]})", "", true},
      {R"({"kind":"checkin","methods":["zone"]})", "", false},
  };
  const std::string ann = kit_->Person("Ann");
  for (const auto& c : cases) {
    kit_->Exec("DELETE FROM rules");
    kit_->Exec("DELETE FROM checkins");
    kit_->PutRule(Rule(c.trigger));
    EXPECT_EQ(CheckIn(ann, "in", 0, "door", c.replaced).size(), c.fires ? 1u : 0u) << c.trigger << " " << c.replaced;
  }
}

TEST_F(CheckinRulesTest, FirstOfDayFiresForTheFirstMemberOfTheGroupEachDay) {
  const std::string staff = kit_->Group("Staff");
  const std::string ann = kit_->Person("Ann", staff);
  const std::string bob = kit_->Person("Bob", staff);
  const std::string eve = kit_->Person("Eve");
  kit_->PutRule(Rule(R"({"kind":"checkin.first_of_day","group_ids":[")" + staff + R"("]})"));
  EXPECT_EQ(CheckIn(eve, "in"), Strings{}) << "outside the group";
  At(kTue + 8 * kHour + kMin);
  EXPECT_EQ(CheckIn(ann, "in"), Strings{"hi Ann"});
  At(kTue + 9 * kHour);
  EXPECT_EQ(CheckIn(bob, "in"), Strings{});
  EXPECT_EQ(CheckIn(ann, "out"), Strings{});
  At(kTue + kDay + 8 * kHour);
  EXPECT_EQ(CheckIn(bob, "in"), Strings{"hi Bob"});
}

TEST_F(CheckinRulesTest, LastOutFiresWhenEveryoneInScopeWhoCameTodayIsOut) {
  const std::string staff = kit_->Group("Staff");
  const std::string ann = kit_->Person("Ann", staff);
  const std::string bob = kit_->Person("Bob", staff);
  kit_->PutRule(Rule(R"({"kind":"checkin.last_out","group_ids":[")" + staff + R"("]})"));
  EXPECT_EQ(CheckIn(ann, "in"), Strings{});
  EXPECT_EQ(CheckIn(bob, "in"), Strings{});
  At(kTue + 17 * kHour);
  EXPECT_EQ(CheckIn(ann, "out"), Strings{}) << "Bob is still in";
  At(kTue + 18 * kHour);
  EXPECT_EQ(CheckIn(bob, "out"), Strings{"hi Bob"});
}

TEST_F(CheckinRulesTest, ThePushOfAnOutNamesThePersonAndThePointAndTheRunsAreRecordedUnderTheCheckin) {
  const std::string ann = kit_->Person("Ann");
  const std::string rule = kit_->PutRule(Rule(R"({"kind":"checkin"})", "", R"([{"kind":"notify"}])"));
  const FinalCheckin f = kit_->Checkin(ann, "out", kit_->clock.NowMs());
  kit_->rules->FireCheckinRules("", f);
  EXPECT_EQ(Spoken(), Strings{"checkin.out|Ann|Front door"});
  EXPECT_EQ(kit_->Recorded(), Strings{f.c.id + " " + rule + " notify ok"});
}

TEST_F(CheckinRulesTest, ThePushKeyFollowsTheTriggerAndTheCheckinKind) {
  struct Case {
    std::string trigger;
    std::string kind;
    std::string push;
  };
  rules::Occurrence occ;
  occ.person = "Ann";
  occ.point = "Front door";
  occ.camera = "Porch";
  for (const Case& c : std::vector<Case>{{"checkin", "in", "checkin.in|Ann|Front door"},
                                         {"checkin", "seen", "checkin.in|Ann|Front door"},
                                         {"checkin.last_out", "out", "checkin.out|Ann|Front door"},
                                         {"checkin.missing", "", "checkin.missing|Ann"},
                                         {"checkin.gesture_unrecognized", "", "event.person|Porch"}}) {
    rules::Rule rule;
    rule.id = "rule_00000000000000a1";
    rule.trigger.kind = c.trigger;
    occ.checkin_kind = c.kind;
    const actions::Run run = kit_->rules->CheckinRun("chk_x", rule, occ);
    std::string push = run.push.loc_key;
    for (const auto& a : run.push.loc_args) push += "|" + a;
    EXPECT_EQ(push, c.push);
    EXPECT_EQ(run.push.category, "checkin");
    EXPECT_EQ(run.vars.at("event"), c.trigger);
    EXPECT_FALSE(run.test);
  }
}

TEST_F(CheckinRulesTest, AFailedCooldownStoreIsLoggedAndTheRuleStillRuns) {
  const std::string ann = kit_->Person("Ann");
  const std::string rule = kit_->PutRule(Rule(R"({"kind":"checkin"})"));
  kit_->Exec("CREATE TRIGGER no_fired BEFORE UPDATE OF last_fired_ms ON rules BEGIN SELECT RAISE(FAIL, 'x'); END");
  testkit::LogCapture logs;
  EXPECT_EQ(CheckIn(ann, "in"), Strings{"hi Ann"});
  EXPECT_EQ(logs.With({"rule cooldown not stored", rule}).size(), 1u);
  EXPECT_EQ(kit_->LastFired(rule), 0);
}

TEST_F(CheckinRulesTest, RulesThatDoNotDecodeOrAreNotCheckinRulesAreSkipped) {
  const std::string ann = kit_->Person("Ann");
  kit_->PutRule(R"({"enabled":true,"trigger":{"kind":"checkin"},"actions":[)");
  kit_->PutRule(R"(not json at all)");
  kit_->PutRule(Rule(R"({"kind":"person_known"})"));
  kit_->PutRule(R"({"enabled":false,"trigger":{"kind":"checkin"},"actions":)" + std::string(kSpeak) + "}");
  kit_->PutRule(Rule(R"({"kind":"checkin"})"));
  EXPECT_EQ(kit_->rules->Rules().size(), 1u);
  EXPECT_EQ(CheckIn(ann, "in"), Strings{"hi Ann"});
}

TEST_F(CheckinRulesTest, FiringsAndGreetingsNeverWaitForTheCheckinLock) {
  const std::string ann = kit_->Person("Ann");
  kit_->PutRule(Rule(R"({"kind":"checkin"})"));
  kit_->point.greet = checkin::Greet{.enabled = true};
  kit_->point.greet->Normalize();
  const FinalCheckin f = kit_->Checkin(ann, "in", kit_->clock.NowMs());
  auto held = kit_->state.Lock();
  std::atomic<bool> done{false};
  std::thread other([&] {
    kit_->rules->FireCheckinRules("", f);
    kit_->greeter->Greet(f);
    done = true;
  });
  EXPECT_TRUE(testkit::Eventually([&] { return done.load(); }));
  held.unlock();  // lets a faulty wait end
  other.join();
  EXPECT_EQ(Spoken().size(), 2u);
}

// Missing check-ins.

class MissingRulesTest : public CheckinRulesTest {
 protected:
  // The ids of the missing runs one tick at at_ms started.
  Strings Tick(int64_t at_ms) {
    At(at_ms);
    kit_->rules->MissingRules();
    EXPECT_TRUE(kit_->Settle());
    Strings out;
    for (const Heard& h : kit_->Taken()) out.push_back(h.run.run_id + " " + h.run.occ.person);
    return out;
  }
  std::string Missing(const std::string& person_ids, const std::string& extra = "", int64_t created_ms = 1) {
    return kit_->PutRule(
        Rule(R"({"kind":"checkin.missing","before":"09:00","person_ids":)" + person_ids + extra + "}", "", kSpeak),
        created_ms);
  }
  static std::string Suffix(const std::string& person) { return person.substr(4); }
};

TEST_F(MissingRulesTest, ARunForEachPersonWithoutACheckinBeforeTheDeadlineOncePerDay) {
  const std::string ann = kit_->Person("Ann");
  const std::string bob = kit_->Person("Bob");
  const std::string cid = kit_->Person("Cid");
  Missing(R"([")" + ann + R"(",")" + bob + R"(",")" + cid + R"("])");
  kit_->Checkin(bob, "in", kTue + 9 * kHour);      // at the deadline: too late
  kit_->Checkin(cid, "in", kTue + 9 * kHour - 1);  // the last millisecond counts
  EXPECT_EQ(Tick(kTue + 9 * kHour - 1), Strings{});
  EXPECT_EQ(Tick(kTue + 9 * kHour),
            (Strings{"chk_missing_" + Suffix(ann) + "_20260310 Ann", "chk_missing_" + Suffix(bob) + "_20260310 Bob"}));
  EXPECT_EQ(Tick(kTue + 9 * kHour + 10'000), Strings{});
  kit_->rules = std::make_unique<CheckinRules>(kit_->Options());
  EXPECT_EQ(Tick(kTue + 15 * kHour), Strings{}) << "the marks are in the store";
  EXPECT_EQ(Tick(kTue + kDay + 9 * kHour).size(), 3u) << "a new day";
}

TEST_F(MissingRulesTest, WeekdaysLateRulesAndRulesWithoutAudience) {
  const std::string ann = kit_->Person("Ann");
  Missing(R"([")" + ann + R"("])", R"(,"days":[1,2,3,4,5])");
  const int64_t sat = kTue + 4 * kDay;
  EXPECT_EQ(Tick(sat + 10 * kHour), Strings{});
  EXPECT_EQ(Tick(sat + kDay + 10 * kHour), Strings{}) << "Sunday";
  EXPECT_EQ(Tick(sat + 2 * kDay + 10 * kHour).size(), 1u) << "Monday";

  kit_->Exec("DELETE FROM rules");
  // Made at 10:00, past its 09:00 deadline: it starts the next day.
  const int64_t wed = kTue + kDay;
  Missing(R"([")" + ann + R"("])", "", wed + 10 * kHour);
  EXPECT_EQ(Tick(wed + 11 * kHour), Strings{});
  EXPECT_EQ(Tick(wed + kDay + 9 * kHour).size(), 1u);

  kit_->Exec("DELETE FROM rules");
  kit_->PutRule(Rule(R"({"kind":"checkin.missing","before":"09:00"})"));
  EXPECT_EQ(Tick(wed + 2 * kDay + 12 * kHour), Strings{}) << "no who-filter fires for nobody";
}

TEST_F(MissingRulesTest, ABeforeThatDoesNotParseSkipsOnlyThatRule) {
  const std::string ann = kit_->Person("Ann");
  for (const std::string before : {"9:00", "24:00", "09:60", "", "09:00:00"}) {
    kit_->PutRule(Rule(R"({"kind":"checkin.missing","before":")" + before + R"(","person_ids":[")" + ann + R"("]})"));
  }
  Missing(R"([")" + ann + R"("])");
  EXPECT_EQ(Tick(kTue + 10 * kHour).size(), 1u);
}

class MissingRulesBerlinTest : public MissingRulesTest {
 protected:
  base::Zone KitZone() override { return base::Zone::Named("Europe/Berlin"); }
};

TEST_F(MissingRulesBerlinTest, TheDeadlineIsTheLocalTimeOnTheDayTheClocksGoForward) {
  const std::string ann = kit_->Person("Ann");
  Missing(R"([")" + ann + R"("])");
  // 2026-03-29, the day Berlin goes from +1 to +2: 09:00 local is 07:00Z,
  // an hour before midnight's offset would put it.
  const int64_t utc_midnight = kTue + 19 * kDay;
  EXPECT_EQ(Tick(utc_midnight + 7 * kHour - 1), Strings{});
  EXPECT_EQ(Tick(utc_midnight + 7 * kHour), Strings{"chk_missing_" + Suffix(ann) + "_20260329 Ann"});
}

// Prunes.

TEST_F(CheckinRulesTest, PrunesDropOldPendingItemsKeepTheNewest500AndOldRunsOfNoEvent) {
  const int64_t now = kit_->clock.NowMs();
  const auto pending = [&](int i, int64_t at_ms) {
    store::PutPending(*kit_->store, {.id = "cpn_" + std::to_string(1'000'000'000'000'000 + i),
                                     .person_key = "per_x",
                                     .point_id = kit_->point.id,
                                     .kind = "in",
                                     .at_ms = at_ms});
  };
  pending(0, now - 31 * kDay);
  pending(1, now - 29 * kDay);
  kit_->rules->Prune();
  EXPECT_EQ(store::PendingList(*kit_->store, 1000).size(), 1u);
  for (int i = 2; i < 601; ++i) pending(i, now - i * kMin);
  kit_->rules->Prune();
  const auto left = store::PendingList(*kit_->store, 1000);
  ASSERT_EQ(left.size(), 500u);
  for (const auto& p : left) EXPECT_GE(p.at_ms, now - 501 * kMin) << p.id;

  store::AddActionRun(*kit_->store, {.event_id = "chk_old", .rule_id = "r", .at_ms = now - 91 * kDay});
  store::AddActionRun(*kit_->store, {.event_id = "chk_new", .rule_id = "r", .at_ms = now - 89 * kDay});
  kit_->rules->Prune();
  EXPECT_TRUE(store::ActionRuns(*kit_->store, "chk_old").empty());
  EXPECT_EQ(store::ActionRuns(*kit_->store, "chk_new").size(), 1u);
}

// The test run.

TEST_F(CheckinRulesTest, TheTestRunOfALastOutRuleRunsWithAnOutAndStoresNoFiring) {
  const std::string ann = kit_->Person("Ann");
  struct Case {
    std::string trigger;
    std::string kind;
  };
  for (const Case& c : std::vector<Case>{{"checkin.last_out", "out"},
                                         {"checkin", "in"},
                                         {"checkin.missing", "in"},
                                         {"checkin.gesture_unrecognized", "in"}}) {
    const std::string def = Rule(R"({"kind":")" + c.trigger + R"(","person_ids":[")" + ann + R"("],"point_ids":[")" +
                                 kit_->point.id + R"("]})");
    const std::string id = kit_->PutRule(def);
    rules::Rule rule = rules::Unmarshal(def, id, nullptr);
    const auto results = kit_->rules->TestCheckinRule(base::Deadline(), rule);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error;
    const auto heard = kit_->Taken();
    ASSERT_EQ(heard.size(), 1u);
    const actions::Run& run = heard[0].run;
    EXPECT_EQ(run.run_id, "chk_test");
    EXPECT_TRUE(run.test);
    EXPECT_FALSE(run.picture);
    EXPECT_EQ(run.occ.event_id, "chk_test");
    EXPECT_EQ(run.occ.checkin_kind, c.kind) << c.trigger;
    EXPECT_FLOAT_EQ(run.occ.confidence, 0.9f);
    EXPECT_EQ(run.occ.point, "Front door");
    EXPECT_EQ(run.occ.camera, "Porch");
    EXPECT_EQ(heard[0].text, "hi Ann");
    EXPECT_EQ(kit_->LastFired(id), 0);
  }
  EXPECT_TRUE(kit_->Recorded().empty()) << "test runs record nothing";
}

}  // namespace
}  // namespace tavrel::worker
