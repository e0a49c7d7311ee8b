#include "worker/reset.h"

#include <gtest/gtest.h>

namespace tavrel::worker {
namespace {

using List = std::vector<std::string>;

TEST(ResetLists, EachLevelListsWhatItErasesAndKeeps) {
  struct Case {
    const char* name;
    ResetRequest req;
    bool xiaomi_done;
    List erased, kept;
    bool restart;
  } cases[] = {
      {"owner", {"owner", "id"}, true, {"owner", "approved_devices"},
       {"cameras", "people", "samples", "rules", "events", "recordings", "xiaomi", "cloud", "identity"}, false},
      {"accounts", {"accounts", "id"}, true, {"xiaomi", "cameras", "cloud"},
       {"owner", "people", "samples", "rules", "events", "recordings", "identity"}, false},
      {"accounts keeping Mi Home", {"accounts", "id", false, true}, true, {"cloud"},
       {"owner", "people", "samples", "rules", "events", "recordings", "identity", "xiaomi"}, false},
      {"accounts keeping both", {"accounts", "id", false, false}, true, {},
       {"owner", "people", "samples", "rules", "events", "recordings", "identity", "xiaomi", "cloud"}, false},
      {"accounts with a failed sign-out", {"accounts", "id"}, false, {"xiaomi", "cameras"},
       {"owner", "people", "samples", "rules", "events", "recordings", "identity"}, false},
      {"video", {"video", "id"}, true, {"recordings", "unpinned_event_clips"},
       {"pinned_event_clips", "owner", "cameras", "people", "samples", "rules", "events", "xiaomi", "cloud", "identity"},
       false},
      {"video without pinned", {"video", "id", std::nullopt, std::nullopt, false}, true, {"recordings", "event_clips"},
       {"owner", "cameras", "people", "samples", "rules", "events", "xiaomi", "cloud", "identity"}, false},
      {"recognition", {"recognition", "id"}, true, {"people", "groups", "samples", "embeddings", "enrollments"},
       {"owner", "cameras", "rules", "events", "recordings", "xiaomi", "cloud", "identity"}, false},
      {"factory", {"factory", "id"}, true, {"everything"}, {}, true},
  };
  for (const auto& c : cases) {
    ResetResult r;
    r.level = c.req.level;
    FillResetLists(c.req, r, c.xiaomi_done);
    EXPECT_EQ(r.erased, c.erased) << c.name;
    EXPECT_EQ(r.kept, c.kept) << c.name;
    EXPECT_EQ(r.restart, c.restart) << c.name;
  }
}

TEST(ResetLists, EmptyListsAreWrittenAsEmptyLists) {
  ResetResult r{"factory", {"everything"}, {}, "", true};
  EXPECT_EQ(json::Dump(ResetResultJson(r)), R"({"erased":["everything"],"kept":[],"level":"factory","restart":true})");
}

TEST(ResetLists, OnlyTheFiveWordsAreLevels) {
  for (const char* ok : {"owner", "accounts", "video", "recognition", "factory"}) EXPECT_TRUE(KnownResetLevel(ok));
  for (const char* bad : {"Owner", "FACTORY", "", "all", "factory "}) EXPECT_FALSE(KnownResetLevel(bad)) << bad;
}

TEST(ResetLists, RequestBodiesAreStrict) {
  auto req = ReadResetRequest(json::Parse(R"({"level":"video","confirm":"x","keep_pinned":false})"));
  EXPECT_EQ(req.level, "video");
  EXPECT_EQ(req.keep_pinned, false);
  EXPECT_THROW(ReadResetRequest(json::Parse(R"({"level":"video","confirm":"x","wipe":true})")), json::DecodeError);
  EXPECT_THROW(ReadResetRequest(json::Parse(R"({"level":"video"})")), json::DecodeError);
}

}  // namespace
}  // namespace tavrel::worker
