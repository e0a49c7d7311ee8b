// Clip scheduling on a FakeClock: which parts an event gets, when each is
// due, and what a restart or a deletion does.
#include <gtest/gtest.h>

#include "recording/manager.h"
#include "recording/manager_testing.h"
#include "recording/segment_testing.h"
#include "store/events.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;
using Part = Manager::QueuedPart;

constexpr int64_t kMin = 60'000;

class ScheduleTest : public testing::ManagerFixture {
 protected:
  // A manager whose parts wait: the camera's ring runs (no frames come) and
  // the stall wait is long, unless a test says otherwise.
  std::unique_ptr<Manager> Start(bool ring = true, milliseconds wait = milliseconds(3'600'000)) {
    Config c = MakeConfig();
    c.extract_wait = wait;
    auto m = std::make_unique<Manager>(std::move(c));
    if (ring) m->Sync({"cam1"});
    sleepers_ = ring ? 2 : 1;
    return m;
  }

  // One wake of the loop (and of the ring's timer task, which sleeps on the
  // same clock): returns when both sleep again.
  void Wake(milliseconds d) {
    clock_.WaitForSleepers(sleepers_);
    const int calls = clock_.SleepCalls();
    clock_.Advance(d);
    clock_.WaitForSleepCall(calls + sleepers_);
  }
  int sleepers_ = 1;

  store::Event Row(const std::string& id, int64_t start, int64_t end, bool open, std::string did = "cam1") {
    store::Event e;
    e.id = id;
    e.kind = "person_unknown";
    e.did = std::move(did);
    e.start_ms = start;
    e.end_ms = end;
    e.open = open;
    store::PutEvent(*store_, e);
    return e;
  }
  Event Ev(const store::Event& e) { return {e.id, e.did, e.kind, e.start_ms, e.end_ms, e.open}; }

  // A finished segment of the camera (its bytes are no video).
  void Segment(int64_t start, int64_t end) {
    const std::string rel = "Recordings/x/2026-01-01/" + std::to_string(start) + ".mp4";
    testing::WriteFile(data() / rel, {1, 2, 3});
    store::AddSegment(*store_, {0, "cam1", "hd", start, end, 3, rel, "H264", 64, 64, 1});
  }

  int64_t now() const { return clock_.NowMs(); }

  // The queued parts of one event (a new manager also resumes the events
  // of earlier blocks).
  static std::vector<Part> Of(const Manager& m, const std::string& id) {
    std::vector<Part> out;
    for (const Part& p : m.Queued()) {
      if (p.event_id == id) out.push_back(p);
    }
    return out;
  }
};

TEST_F(ScheduleTest, ClosedEventsAreCutIntoFiveMinuteParts) {
  struct Case {
    int64_t length;
    std::vector<Part> want;  // from and to relative to the start
  };
  const std::vector<Case> cases = {
      {720'000, {{"e", 1, -10'000, 300'000, false}, {"e", 2, 300'000, 600'000, false}, {"e", 3, 600'000, 730'000, true}}},
      {240'000, {{"e", 1, -10'000, 250'000, true}}},
      {290'000, {{"e", 1, -10'000, 300'000, true}}},
      {-60'000, {{"e", 1, -10'000, 10'000, true}}},  // an end before the start counts as the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto m = Start();
    const int64_t s = now() - 2 * std::abs(c.length);
    const std::string id = "e" + std::to_string(c.length);
    m->EventUpdate(Ev(Row(id, s, s + c.length, false)));
    std::vector<Part> got = Of(*m, id);
    for (Part& p : got) p.event_id = "e", p.from_ms -= s, p.to_ms -= s;
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(m->Holding(id));
  }
}

TEST_F(ScheduleTest, AnOpenEventGetsEachPartWhenItIsCompleteAndTheLastWhenItCloses) {
  auto m = Start();
  const int64_t s = now();
  m->EventUpdate(Ev(Row("e", s, s, true)));
  EXPECT_TRUE(m->Queued().empty());
  Wake(milliseconds(299'000));
  EXPECT_TRUE(m->Queued().empty());
  Wake(milliseconds(1'000));
  EXPECT_EQ(m->Queued(), (std::vector<Part>{{"e", 1, s - 10'000, s + 300'000, false}}));
  Wake(milliseconds(300'000));
  EXPECT_EQ(m->Queued().size(), 2u);
  Wake(milliseconds(50'000));
  m->EventUpdate(Ev(Row("e", s, s + 650'000, false)));
  EXPECT_EQ(m->Queued().back(), (Part{"e", 3, s + 600'000, s + 660'000, true}));
}

TEST_F(ScheduleTest, ClosingAfterCutPartsQueuesOnlyWhatIsLeft) {
  const int64_t s = now() - 20 * kMin;
  {
    // Part 1 was cut while the event ran; it ends at S + 590 s.
    auto m = Start();
    store::PutEventClip(*store_, {"a", 1, "cam1", "hd", s - 10'000, s + 300'000, 10, "Events/a"});
    m->EventUpdate(Ev(Row("a", s, s + 590'000, false)));
    EXPECT_EQ(Of(*m, "a"), (std::vector<Part>{{"a", 2, s + 300'000, s + 600'000, true}}));
  }
  {
    // Part 1 was queued while open; the end is finally set before S + 290 s.
    auto m = Start();
    const int64_t s = now() - 300'000;
    const store::Event open = Row("b", s, s + 300'000, true);
    m->EventUpdate(Ev(open));
    Wake(milliseconds(1'000));  // the loop queues part 1 of the open event
    ASSERT_EQ(Of(*m, "b"), (std::vector<Part>{{"b", 1, s - 10'000, s + 300'000, false}}));
    m->EventUpdate(Ev(Row("b", s, s + 280'000, false)));
    EXPECT_EQ(Of(*m, "b"), (std::vector<Part>{{"b", 1, s - 10'000, s + 300'000, true}}));
  }
  {
    // The same, with part 1 already stored: every part is done.
    auto m = Start();
    store::PutEventClip(*store_, {"c", 1, "cam1", "hd", s - 10'000, s + 300'000, 10, "Events/c"});
    Row("c", s, s + 300'000, true);
    m->EventUpdate(Ev(Row("c", s, s + 280'000, false)));
    EXPECT_TRUE(Of(*m, "c").empty());
    EXPECT_FALSE(m->Holding("c"));
  }
}

TEST_F(ScheduleTest, APartIsDueWhenCoveredAtOnceWithoutARingAndAfterTheWaitWhenTheRingStalls) {
  const int64_t s = now() - 5 * kMin;
  {
    auto m = Start();
    m->EventUpdate(Ev(Row("covered", s, s + 60'000, false)));
    Wake(milliseconds(1'000));
    EXPECT_EQ(Of(*m, "covered").size(), 1u) << "not covered yet";
    Segment(s + 40'000, s + 70'000);
    Wake(milliseconds(1'000));
    EXPECT_TRUE(Of(*m, "covered").empty());
    EXPECT_FALSE(m->Holding("covered"));  // the last part went, if only as a failure
  }
  {
    auto m = Start(false);
    m->EventUpdate(Ev(Row("noring", s, s + 60'000, false)));
    Wake(milliseconds(1'000));
    EXPECT_TRUE(Of(*m, "noring").empty());
  }
  {
    auto m = Start(true, milliseconds(180'000));
    const int64_t end = now() + 1'000;  // part end = end + 10 s
    m->EventUpdate(Ev(Row("stalled", end - 60'000, end, false)));
    Wake(milliseconds(11'000 + 180'000 - 1'000));
    EXPECT_EQ(Of(*m, "stalled").size(), 1u);
    Wake(milliseconds(2'000));
    EXPECT_TRUE(Of(*m, "stalled").empty());
  }
}

TEST_F(ScheduleTest, IgnoredEvents) {
  auto m = Start();
  const int64_t s = now() - 5 * kMin;
  Settings("camoff", "off", "hd");
  m->EventUpdate(Ev(Row("off", s, s + 1000, false, "camoff")));
  m->EventUpdate(Ev(Row("changed", s, s + 1000, false, "mihome:cam1")));
  m->EventUpdate({"", "cam1", "vehicle", s, s + 1000, false});
  m->EventUpdate({"unstored", "cam1", "vehicle", s, s + 1000, false});
  EXPECT_TRUE(m->Queued().empty());
  for (const char* id : {"off", "changed", "unstored"}) EXPECT_FALSE(m->Holding(id)) << id;
}

TEST_F(ScheduleTest, ResumeQueuesRecentEventsWithoutClips) {
  const int64_t t = now();
  Row("recent", t - 25 * kMin, t - 20 * kMin, false);
  Row("ended-long-ago", t - 34 * kMin, t - 31 * kMin, false);
  Row("started-long-ago", t - 50 * kMin, t - 10 * kMin, false);
  Row("has-clip", t - 25 * kMin, t - 20 * kMin, false);
  Row("still-open", t - 25 * kMin, t - 20 * kMin, true);
  store::PutEventClip(*store_, {"has-clip", 1, "cam1", "hd", t - 25 * kMin, t - 20 * kMin, 10, "Events/h"});
  auto m = Start(false);  // the loop has not woken: resume alone queued these
  std::vector<std::string> ids;
  for (const Part& p : m->Queued()) ids.push_back(p.event_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"recent", "recent"}));
}

TEST_F(ScheduleTest, DeletingAnEventDropsItsHoldPartsFilesAndRows) {
  auto m = Start();
  const int64_t s = now() - 20 * kMin;
  const store::Event e = Row("e", s, s + 400'000, false);
  testing::WriteFile(data() / "Events/d/e.mp4", {1, 2, 3});
  testing::WriteFile(data() / "Events/d/e.jpg", {1});
  store::PutEventClip(*store_, {"e", 1, "cam1", "hd", s - 10'000, s + 300'000, 3, "Events/d/e"});
  m->EventUpdate(Ev(e));
  ASSERT_EQ(m->Queued().size(), 1u);
  m->DeleteEvent("e");
  EXPECT_TRUE(m->Queued().empty());
  EXPECT_FALSE(m->Holding("e"));
  EXPECT_TRUE(store::EventClips(*store_, "e").empty());
  EXPECT_FALSE(std::filesystem::exists(data() / "Events/d"));
  m->EventUpdate(Ev(e));  // starts over
  EXPECT_EQ(m->Queued().size(), 2u);
}

TEST_F(ScheduleTest, AHoldKeepsTheEventsRingVideoUntilTheLastPartIsCut) {
  auto m = Start();
  const int64_t s = now() - 20 * kMin;
  Segment(s - 60'000, s - 15'000);  // before the hold
  Segment(s - 15'000, s + 45'000);  // held
  m->EventUpdate(Ev(Row("e", s, s + 30'000, true)));
  // Events mode keeps 10 minutes: both are due but for the hold.
  m->PruneRing();
  auto left = store::AllSegments(*store_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].start_ms, s - 15'000);
}

}  // namespace
}  // namespace tavrel::recording
