#include "vision/pipeline/lock_watch.h"

#include <gtest/gtest.h>

#include "vision/pipeline/lock_commands.h"

namespace tavrel::vision::pipeline {
namespace {

lock::Lock LockNamed(const std::string& id) {
  lock::Lock l;
  l.id = id;
  l.box = {0.1f, 0.1f, 0.2f, 0.2f};
  l.armed = true;
  return l;
}

std::vector<std::string> Queue(LockCommands& q) {
  std::vector<LockCommand> cmds;
  q.Take(cmds);
  std::vector<std::string> out;
  for (const LockCommand& c : cmds) out.push_back(c.set ? "set " + c.locks.at(0).id : "reref " + c.id);
  return out;
}

TEST(LockCommandsTest, ANewLockSetReplacesTheQueuedOneAndTakesItsTurnLast) {
  LockCommands q;
  EXPECT_TRUE(q.PutSetLocks({LockNamed("a")}, {}));
  EXPECT_TRUE(q.PutRereference("x"));
  EXPECT_TRUE(q.PutSetLocks({LockNamed("b")}, {}));
  EXPECT_EQ(Queue(q), (std::vector<std::string>{"reref x", "set b"}));
  EXPECT_TRUE(Queue(q).empty());
}

TEST(LockCommandsTest, AFullQueueRefusesRereferencesButTakesAReplacingLockSet) {
  LockCommands q;
  EXPECT_TRUE(q.PutSetLocks({LockNamed("a")}, {}));
  for (int i = 1; i < 16; ++i) EXPECT_TRUE(q.PutRereference("r" + std::to_string(i)));
  EXPECT_FALSE(q.PutRereference("r16")) << "the 17th";
  EXPECT_TRUE(q.PutSetLocks({LockNamed("b")}, {})) << "replaces a";
  EXPECT_FALSE(q.PutRereference("r17"));
  std::vector<std::string> got = Queue(q);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "reref r1");
  EXPECT_EQ(got.back(), "set b");

  for (int i = 0; i < 16; ++i) EXPECT_TRUE(q.PutRereference("s"));
  EXPECT_FALSE(q.PutSetLocks({LockNamed("c")}, {})) << "no lock set queued to replace";
}

TEST(LockWatchTest, OnlyAFaceDecisionNamesAPersonForTheLocks) {
  track::Track t;
  t.id = 3;
  t.cls = 0;
  t.box = {16, 9, 48, 90};
  TrackState st;
  st.life.label = "person";
  st.face.reported.kind = identify::Kind::kKnown;
  st.face.reported.person_id = "per_1";
  st.face.reported.by = "face";
  lock::Track got = LockTrackOf(t, st, 160, 90);
  EXPECT_TRUE(got.person);
  EXPECT_TRUE(got.known);
  EXPECT_EQ(got.person_id, "per_1");
  EXPECT_EQ(got.label, "person");
  EXPECT_EQ(got.box, (lock::Rect{0.1f, 0.1f, 0.3f, 1.0f}));

  st.face.reported.by = "retrack";
  got = LockTrackOf(t, st, 160, 90);
  EXPECT_FALSE(got.known);
  EXPECT_TRUE(got.person_id.empty());

  st.face.reported.by = "face";
  st.face.reported.kind = identify::Kind::kUnknown;
  EXPECT_FALSE(LockTrackOf(t, st, 160, 90).known);
}

TEST(LockWatchTest, ChangedStatesAreThoseWhoseStateDiffersOrThatAreNew) {
  using lock::State;
  std::vector<lock::Status> prev{{"a", State::kUnknown, 1}, {"b", State::kInPlace, 1}};
  std::vector<lock::Status> next{{"a", State::kInPlace, 5}, {"b", State::kInPlace, 1}, {"c", State::kUnknown, 5}};
  std::vector<lock::Status> got = ChangedStates(prev, next);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].lock_id, "a");
  EXPECT_EQ(got[1].lock_id, "c");
}

TEST(LockWatchTest, PeopleAreReportedEvery200MsAndOnceMoreWhenGone) {
  constexpr int64_t kMs = 1'000'000;
  PeoplePacing p;
  EXPECT_FALSE(p.Due(1000 * kMs, true)) << "nobody near and nobody shown";
  EXPECT_TRUE(p.Due(1000 * kMs, false));
  EXPECT_TRUE(p.Paused(1150 * kMs));
  EXPECT_FALSE(p.Due(1150 * kMs, false)) << "150 ms later";
  EXPECT_TRUE(p.Due(1200 * kMs, false)) << "200 ms later";
  EXPECT_TRUE(p.Due(1400 * kMs, true)) << "gone: one empty list";
  EXPECT_FALSE(p.Due(1600 * kMs, true));
  EXPECT_FALSE(p.Due(1800 * kMs, true));
}

}  // namespace
}  // namespace tavrel::vision::pipeline
