#include "live/state_request.h"

#include <gtest/gtest.h>

namespace tavrel::live {
namespace {

// A request of exactly n bytes: {"type":"<type>","pad":"xxx…"}.
std::string Padded(const std::string& type, size_t n) {
  std::string head = "{\"type\":\"" + type + "\",\"pad\":\"";
  return head + std::string(n - head.size() - 2, 'x') + "\"}";
}

TEST(StateRequestTest, DropsWhatBreaksTheLimitsOrTheShape) {
  struct Case {
    const char* name;
    std::string message;
    bool binary;
    bool taken;
  };
  const Case cases[] = {
      {"hello", R"({"type":"hello","id":"1","features":["replay_decode_only"]})", false, true},
      {"binary", R"({"type":"hello"})", true, false},
      {"not JSON", "hello", false, false},
      {"an array", R"([{"type":"hello"}])", false, false},
      {"a string", R"("hello")", false, false},
      {"type not a string", R"({"type":1})", false, false},
      {"id not a string", R"({"type":"hello","id":7})", false, false},
      {"topics not strings", R"({"type":"subscribe","topics":["a",1]})", false, false},
      {"slots not objects", R"({"type":"retarget","slots":["s"]})", false, false},
      {"view w not an integer", R"({"type":"retarget","slots":[{"slot":"0","view":{"w":1.5}}]})", false, false},
      {"tile counter as text", R"({"type":"stats","tiles":{"0":{"received":"5"}}})", false, false},
      {"dids not a list", R"({"type":"prewarm","dids":"cam"})", false, false},
      {"mosaic w beyond int64", R"({"type":"mosaic","w":9223372036854775808})", false, false},
      {"unknown members ignored", R"({"type":"keyframe","slot":"0","extra":{"x":[1]}})", false, true},
      {"unknown type still read", R"({"type":"dance","id":"9"})", false, true},
      {"id of 64 bytes", R"({"type":"hello","id":")" + std::string(64, 'i') + "\"}", false, true},
      {"id of 65 bytes", R"({"type":"hello","id":")" + std::string(65, 'i') + "\"}", false, false},
      {"16,384 bytes", Padded("retarget", 16384), false, true},
      {"16,385 bytes", Padded("retarget", 16385), false, false},
      {"20,000 bytes of renegotiate", Padded("renegotiate", 20000), false, true},
      {"65,536 bytes of renegotiate", Padded("renegotiate", 65536), false, true},
      {"65,537 bytes of renegotiate", Padded("renegotiate", 65537), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseStateRequest(c.message, c.binary).has_value(), c.taken) << c.name;
  }
}

TEST(StateRequestTest, ReadsEveryRequestMember) {
  auto r = ParseStateRequest(
      R"({"type":"retarget","id":"r1","slots":[{"slot":"0","did":"cam1","quality":"sd",)"
      R"("view":{"w":320,"h":180,"visible":false,"selected":true}},{"slot":"1"}],)"
      R"("tiles":{"0":{"received":30,"late":1,"max_gap_ms":200,"buffer_ms":80}},)"
      R"("did":"a","dids":["b","c"],"w":640,"h":360,"cells":[{"did":"a","x":1,"y":2,"w":3,"h":4}]})",
      false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "retarget");
  EXPECT_EQ(r->id, "r1");
  ASSERT_EQ(r->slots.size(), 2u);
  EXPECT_EQ(r->slots[0].quality, "sd");
  ASSERT_TRUE(r->slots[0].view);
  EXPECT_EQ(*r->slots[0].view, (SlotView{320, 180, false, true}));
  EXPECT_FALSE(r->slots[1].view);
  EXPECT_EQ(r->tiles.at("0").max_gap_ms, 200);
  EXPECT_EQ(r->dids, (std::vector<std::string>{"b", "c"}));
  ASSERT_EQ(r->cells.size(), 1u);
  EXPECT_EQ(r->cells[0].h, 4);
  EXPECT_EQ(r->cells[0].x, 1);
  EXPECT_EQ(r->cells[0].y, 2);
  EXPECT_EQ(r->w, 640);
}

// An absent position must stay absent: read as 0 it would make every cell
// count as positioned at the origin.
TEST(StateRequestTest, MosaicPositionsAbsentOrZero) {
  auto r = ParseStateRequest(
      R"({"type":"mosaic","cells":[{"did":"a","w":3,"h":4},{"did":"b","x":0,"w":3,"h":4},)"
      R"({"did":"c","x":0,"y":0,"w":3,"h":4}]})",
      false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->cells.size(), 3u);
  EXPECT_FALSE(r->cells[0].x);
  EXPECT_FALSE(r->cells[0].y);
  EXPECT_EQ(r->cells[1].x, 0);
  EXPECT_FALSE(r->cells[1].y);
  EXPECT_EQ(r->cells[2].y, 0);
  EXPECT_FALSE(ParseStateRequest(R"({"type":"mosaic","cells":[{"did":"a","x":"1","w":3,"h":4}]})", false));
}

}  // namespace
}  // namespace tavrel::live
