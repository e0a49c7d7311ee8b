#include "vision/xcam/floats.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vision/xcam/track.h"

namespace tavrel::xcam {
namespace {

TEST(FloatsTest, CopiesOfATrackShareTheirLooksValues) {
  Track t;
  t.samples.resize(3);
  for (Sample& s : t.samples) {
    s.deep = std::vector<float>(768, 0.25f);
    s.colour = {0.5f, 0.5f};
  }
  const Track copy = t;
  Track assigned;
  assigned.samples.resize(1);
  assigned = t;
  for (size_t i = 0; i < t.samples.size(); ++i) {
    for (const Track* other : {&copy, static_cast<const Track*>(&assigned)}) {
      EXPECT_TRUE(other->samples[i].deep.Shares(t.samples[i].deep)) << i;
      EXPECT_EQ(other->samples[i].deep.data(), t.samples[i].deep.data()) << i;
      EXPECT_TRUE(other->samples[i].colour.Shares(t.samples[i].colour)) << i;
    }
  }
}

// Every change made through one copy stays in that copy.
TEST(FloatsTest, AChangeReachesOnlyTheCopyItIsMadeThrough) {
  struct Case {
    std::string name;
    std::function<void(Floats&)> change;
    std::vector<float> after;
  };
  const std::vector<Case> cases = {
      {"element", [](Floats& f) { f.Edit()[1] = 9; }, {1, 9, 3}},
      {"resize", [](Floats& f) { f.resize(2); }, {1, 2}},
      {"push_back", [](Floats& f) { f.push_back(4); }, {1, 2, 3, 4}},
      {"assign", [](Floats& f) { f.assign(2, 7); }, {7, 7}},
      {"clear", [](Floats& f) { f.clear(); }, {}},
      {"assigned a vector", [](Floats& f) { f = std::vector<float>{5}; }, {5}},
  };
  for (const Case& c : cases) {
    const Floats kept = {1, 2, 3};
    Floats changed = kept;
    c.change(changed);
    EXPECT_EQ(changed.vec(), c.after) << c.name;
    EXPECT_EQ(kept.vec(), (std::vector<float>{1, 2, 3})) << c.name;
    EXPECT_FALSE(changed.Shares(kept)) << c.name;
  }
}

TEST(FloatsTest, TheOnlyHolderChangesItsOwnBuffer) {
  Floats f = {1, 2, 3};
  const float* at = f.data();
  f.Edit()[0] = 4;
  EXPECT_EQ(f.data(), at);
  {
    const Floats other = f;
    f.Edit()[0] = 5;
    EXPECT_NE(f.data(), at);
    EXPECT_EQ(other[0], 4);
  }
  at = f.data();
  f.Edit()[0] = 6;
  EXPECT_EQ(f.data(), at);
}

TEST(FloatsTest, EmptyListsAreAlike) {
  const Floats none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0U);
  EXPECT_EQ(none, Floats(std::vector<float>{}));
  Floats emptied = {1};
  emptied.resize(0);
  EXPECT_EQ(none, emptied);
  EXPECT_NE(none, Floats({0}));
}

// Copies read on other threads while the first changes its own: no copy
// ever sees a value it was not made with.
TEST(FloatsTest, CopiesOnOtherThreadsNeverSeeAChange) {
  Floats f = std::vector<float>(1024, 1.0f);
  std::vector<std::thread> readers;
  std::vector<int> wrong(4, 0);
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([copy = f, &count = wrong[r]] {
      for (int round = 0; round < 200; ++round)
        for (float v : copy) count += v != 1.0f;
    });
  }
  for (int round = 0; round < 200; ++round) f.Edit()[size_t(round) % 1024] = 2.0f;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tavrel::xcam
