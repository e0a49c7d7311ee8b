// Greetings through the hub's executor on recording hooks: which check-ins
// are greeted, the per-person cooldown across points and its pruning, the
// language of the default text, and the name reaching speech only through
// the template.
#include "worker/checkin/checkin_greet.h"

#include <gtest/gtest.h>

#include "store/test_fixture.h"
#include "worker/checkin/checkin_rules_testing.h"

namespace tavrel::worker {
namespace {

using testing::CheckinRulesKit;
using testing::Heard;
using Strings = std::vector<std::string>;

constexpr int64_t kMin = 60'000;
// 2026-03-10T08:00:00Z.
constexpr int64_t kEight = 1'773'129'600'000;

class CheckinGreetTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    kit_ = std::make_unique<CheckinRulesKit>(DataDir());
    kit_->clock.Set(kEight);
    ann_ = kit_->Person("Ann");
    Greeting({.enabled = true, .cooldown_minutes = 10});
  }
  void TearDown() override {
    kit_.reset();
    TempDirTest::TearDown();
  }
  void Greeting(checkin::Greet g, const std::string& point_id = "cpt_00000000000000a1") {
    g.Normalize();
    kit_->point.id = point_id;
    kit_->point.greet = g;
  }
  // What the greeting of a check-in spoke.
  Strings Greet(const FinalCheckin& f) {
    kit_->greeter->Greet(f);
    EXPECT_TRUE(kit_->Settle());
    Strings out;
    for (const Heard& h : kit_->Taken()) out.push_back(h.text);
    return out;
  }
  Strings Greet(const std::string& kind, int64_t at_ms = 0) {
    return Greet(kit_->Checkin(ann_, kind, at_ms == 0 ? kit_->clock.NowMs() : at_ms));
  }
  void At(int64_t at_ms) { kit_->clock.Set(at_ms); }

  std::unique_ptr<CheckinRulesKit> kit_;
  std::string ann_;
};

TEST_F(CheckinGreetTest, TheGreetingsKindChoosesTheCheckinKindsItGreets) {
  struct Case {
    std::string greet_kind;
    std::string checkin_kind;
    bool spoken;
  };
  const std::vector<Case> cases = {
      {"out", "in", false},  {"out", "seen", false}, {"out", "out", true}, {"both", "in", true}, {"both", "seen", true},
      {"both", "out", true}, {"in", "in", true},     {"in", "seen", true}, {"in", "out", false},
  };
  int64_t t = kEight;
  for (const auto& c : cases) {
    t += 11 * kMin;  // past every cooldown
    At(t);
    Greeting({.enabled = true, .kind = c.greet_kind});
    EXPECT_EQ(Greet(c.checkin_kind).size(), c.spoken ? 1u : 0u) << c.greet_kind << " " << c.checkin_kind;
  }
}

TEST_F(CheckinGreetTest, OnlyFreshAutomaticFinalCheckinsOfAPersonAreGreeted) {
  FinalCheckin manual = kit_->Checkin(ann_, "in", kEight, "manual", "manual");
  EXPECT_EQ(Greet(manual), Strings{});
  FinalCheckin provisional = kit_->Checkin(ann_, "out", kEight);
  provisional.c.provisional = true;
  Greeting({.enabled = true, .kind = "both"});
  EXPECT_EQ(Greet(provisional), Strings{});
  FinalCheckin nobody = kit_->Checkin(ann_, "in", kEight);
  nobody.c.person_id.clear();
  EXPECT_EQ(Greet(nobody), Strings{});
  Greeting({.enabled = false});
  EXPECT_EQ(Greet("in"), Strings{});
  kit_->point.greet.reset();
  EXPECT_EQ(Greet("in"), Strings{});

  Greeting({.enabled = true});
  EXPECT_EQ(Greet("in", kEight - 3 * kMin), Strings{}) << "written later for an earlier time";
  EXPECT_EQ(Greet("in", kEight - kMin), Strings{"Hello Ann"});
  At(kEight + 20 * kMin);
  EXPECT_EQ(Greet("in", kEight + 21 * kMin), Strings{"Hello Ann"}) << "a time ahead passes";
  EXPECT_EQ(kit_->Recorded().size(), 2u) << "greetings are recorded under their check-ins";
}

TEST_F(CheckinGreetTest, TheCooldownIsPerPersonAcrossPointsAndForgottenAfterADay) {
  EXPECT_EQ(Greet("in"), Strings{"Hello Ann"});
  At(kEight + 5 * kMin);
  Greeting({.enabled = true, .cooldown_minutes = 10}, "cpt_00000000000000b2");
  kit_->point.did = "c2";
  EXPECT_EQ(Greet("in"), Strings{}) << "another point, another camera";
  Greeting({.enabled = true, .cooldown_minutes = 5}, "cpt_00000000000000c3");
  EXPECT_EQ(Greet("in"), Strings{"Hello Ann"});

  const std::string bob = kit_->Person("Bob");
  EXPECT_EQ(Greet(kit_->Checkin(bob, "in", kit_->clock.NowMs())), Strings{"Hello Bob"}) << "Bob has his own";
  EXPECT_EQ(kit_->greeter->Remembered(), 2u);
  At(kEight + 5 * kMin + 24 * 60 * kMin + 1);
  EXPECT_EQ(Greet(kit_->Checkin(bob, "in", kit_->clock.NowMs())), Strings{"Hello Bob"});
  EXPECT_EQ(kit_->greeter->Remembered(), 1u) << "Ann's entry is a day old";
}

TEST_F(CheckinGreetTest, TheDefaultTextFollowsTheOwnersLocaleUnlessTheGreetingNamesALanguage) {
  kit_->store->SetMeta("owner_locale", "VI-vn");
  EXPECT_EQ(Greet("in"), Strings{"Chào Ann"});
  At(kEight + 11 * kMin);
  Greeting({.enabled = true, .lang = "en"});
  EXPECT_EQ(Greet("in"), Strings{"Hello Ann"});
}

TEST_F(CheckinGreetTest, TheNameReachesSpeechEscapedAndThePointsCameraAndOutputWithIt) {
  const std::string odd = kit_->Person("[[pause]] Zoe");
  Greeting({.enabled = true, .text = "Welcome {{person}}!", .output = "mini_pc", .volume = 40});
  kit_->greeter->Greet(kit_->Checkin(odd, "in", kEight));
  ASSERT_TRUE(kit_->Settle());
  const auto heard = kit_->Taken();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].text, "Welcome pause Zoe!");
  EXPECT_EQ(heard[0].output, "mini_pc");
  EXPECT_EQ(heard[0].run.occ.did, "c1");
  EXPECT_EQ(heard[0].run.rule_id, "cpt_00000000000000a1");
  EXPECT_EQ(heard[0].run.run_id.substr(0, 4), "chk_");
  EXPECT_EQ(heard[0].run.source, "checkin");
}

TEST_F(CheckinGreetTest, ACheckinWithoutACameraTakesItsEventsCamera) {
  store::PutEvent(*kit_->store, {.id = "evt_00000000000000e1", .kind = "person_known", .did = "c9"});
  FinalCheckin f = kit_->Checkin(ann_, "in", kEight);
  f.c.did.clear();
  f.c.event_id = "evt_00000000000000e1";
  kit_->greeter->Greet(f);
  ASSERT_TRUE(kit_->Settle());
  const auto heard = kit_->Taken();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].run.occ.did, "c9");
}

}  // namespace
}  // namespace tavrel::worker
