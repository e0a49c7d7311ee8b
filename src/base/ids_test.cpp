#include "base/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace tavrel::base {
namespace {

TEST(Ids, Formats) {
  for (const char* prefix : {"evt_", "chk_", "lock_", "anon_"}) {
    std::string id = NewId(prefix);
    EXPECT_TRUE(IsId(id, prefix)) << id;
  }
  EXPECT_TRUE(IsId(NewSessionId(), "rtc_", 12));
  EXPECT_FALSE(IsId("evt_0123456789ABCDEF", "evt_"));
  EXPECT_FALSE(IsId("evt_0123456789abcde", "evt_"));
  EXPECT_FALSE(IsId("inc_0123456789abcdef", "evt_"));
}

TEST(Ids, AreNotRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(NewId("evt_")).second);
}

TEST(Ids, WorkerIdIsTheFirst16BytesOfSha256) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(WorkerId("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

}  // namespace
}  // namespace tavrel::base
