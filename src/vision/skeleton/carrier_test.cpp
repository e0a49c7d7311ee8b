#include "vision/skeleton/carrier.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "vision/skeleton/errors.h"
#include "vision/skeleton/skeleton_testing.h"

namespace tavrel::skeleton {
namespace {

using testing::FullRecord;
using testing::JpegOf;
using testing::Segment;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Tagged(std::string_view json) {
  std::vector<uint8_t> p(kTag.begin(), kTag.end());
  p.insert(p.end(), json.begin(), json.end());
  return p;
}

// The sentinel text Extract throws, the JSON error's kind, or "ok".
std::string Outcome(std::span<const uint8_t> jpeg) {
  try {
    Extract(jpeg);
    return "ok";
  } catch (const json::DecodeError&) {
    return "json";
  } catch (const Error& e) {
    return e.what();
  }
}

// Embed's failure text on a small JPEG; empty when it succeeds.
std::string ErrorOf(const Record& r) {
  try {
    Embed(JpegOf(), r);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(CarrierTest, EmbedPutsTheSegmentRightAfterStartOfImageAndExtractGivesTheRecordBack) {
  const std::vector<uint8_t> in = JpegOf({Segment(0xE0, Bytes("JFIF"))});
  const Record rec = FullRecord();
  const std::vector<uint8_t> out = Embed(in, rec);
  const std::string json = ToJson(rec);
  ASSERT_EQ(out.size(), in.size() + 4 + 16 + json.size());
  // FF D8 | FF FE | length = 2 + 16 + JSON | tag | JSON | the input from byte 2.
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  EXPECT_EQ(out[2], 0xFF);
  EXPECT_EQ(out[3], 0xFE);
  EXPECT_EQ(size_t(out[4]) << 8 | out[5], 2 + 16 + json.size());
  EXPECT_EQ(std::string(out.begin() + 6, out.begin() + 22), std::string(kTag));
  EXPECT_EQ(std::string(out.begin() + 22, out.begin() + 22 + json.size()), json);
  EXPECT_TRUE(std::equal(in.begin() + 2, in.end(), out.begin() + 22 + json.size()));
  EXPECT_EQ(Extract(out), rec);
}

TEST(CarrierTest, EmbedFillsFormatAndLayoutAndKeepsAnOlderRecordBehindTheNewOne) {
  Record first = FullRecord(0);
  first.format.clear();
  first.layout.clear();
  first.view = "back";
  const auto once = Embed(JpegOf(), first);
  Record read = Extract(once);
  EXPECT_EQ(read.format, kFormat);
  EXPECT_EQ(read.layout, kLayout);
  Record second = FullRecord(0);
  second.view = "front";
  const auto twice = Embed(once, second);
  EXPECT_EQ(Extract(twice).view, "front");
  EXPECT_EQ(twice.size(), once.size() + 4 + 16 + ToJson(second).size());
}

TEST(CarrierTest, EmbedDropsFirstAndLastFramesInPairsUntilTheRecordFits) {
  Record rec = FullRecord(150);
  ASSERT_GE(ToJson(rec).size(), kMaxPayload);
  const Record back = Extract(Embed(JpegOf(), rec));
  ASSERT_TRUE(back.sequence.frames);
  const auto& kept = *back.sequence.frames;
  ASSERT_FALSE(kept.empty());
  const size_t dropped = 150 - kept.size();
  EXPECT_EQ(dropped % 2, 0u);
  // The middle frames stay, in order.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], (*rec.sequence.frames)[dropped / 2 + i]);
  // One pair fewer would not have fitted.
  Record bigger = back;
  bigger.sequence.frames->insert(bigger.sequence.frames->begin(), (*rec.sequence.frames)[dropped / 2 - 1]);
  bigger.sequence.frames->push_back((*rec.sequence.frames)[dropped / 2 + kept.size()]);
  EXPECT_GE(16 + ToJson(bigger).size(), kMaxPayload);
  EXPECT_LT(16 + ToJson(back).size(), kMaxPayload);
}

TEST(CarrierTest, EmbedRefusesWhatCannotFitOrIsNoJpeg) {
  Record huge = FullRecord(2);
  huge.camera.assign(70000, 'c');
  EXPECT_EQ(ErrorOf(huge), kErrTooLarge.text);
  // Exactly at the limit: tag + JSON of 65534 bytes does not fit, 65533 does.
  Record edge = FullRecord(0);
  const size_t base = 16 + ToJson(edge).size();
  edge.camera.append(kMaxPayload - base, 'c');
  EXPECT_EQ(ErrorOf(edge), kErrTooLarge.text);
  edge.camera.pop_back();
  EXPECT_EQ(ErrorOf(edge), "");
  for (const auto& bad : {Bytes(""), Bytes("\xFF\xD8\xFF"), Bytes("\x89PNG\r\n\x1a\n")}) {
    EXPECT_EQ(Outcome(bad), kErrNotJpeg.text);
    EXPECT_THROW(Embed(bad, FullRecord()), Error);
  }
}

TEST(CarrierTest, ExtractWalksSegmentsAndNeverReadsPastTheData) {
  const std::string good = ToJson(FullRecord(1));
  Record other = FullRecord(0);
  other.format = "tavrel.skeleton/2";
  Record empty_format = FullRecord(0);
  empty_format.format.clear();
  const std::vector<uint8_t> tag15(kTag.begin(), kTag.begin() + 15);
  struct Case {
    const char* name;
    std::vector<uint8_t> jpeg;
    std::string want;
  };
  const Case cases[] = {
      {"record", JpegOf({Segment(0xFE, Tagged(good))}), "ok"},
      {"after an untagged comment", JpegOf({Segment(0xFE, Bytes("hello")), Segment(0xFE, Tagged(good))}), "ok"},
      {"after fill bytes", JpegOf({{0xFF, 0xFF}, Segment(0xFE, Tagged(good))}), "ok"},
      {"record in another marker", JpegOf({Segment(0xE1, Tagged(good))}), kErrNoRecord.text.data()},
      {"start of scan first", JpegOf({}), kErrNoRecord.text.data()},
      {"behind the start of scan",
       [&] {
         auto j = JpegOf();
         auto s = Segment(0xFE, Tagged(good));
         j.insert(j.end(), s.begin(), s.end());
         return j;
       }(),
       kErrNoRecord.text.data()},
      {"15-byte comment", JpegOf({Segment(0xFE, tag15)}), kErrNoRecord.text.data()},
      {"length 0", {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x00, 0xFF, 0xD9}, kErrNoRecord.text.data()},
      {"length 1", {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x01, 0xFF, 0xD9}, kErrNoRecord.text.data()},
      {"length 65535 past the end", {0xFF, 0xD8, 0xFF, 0xFE, 0xFF, 0xFF, 'T', 'A'}, kErrNoRecord.text.data()},
      {"truncated record",
       [&] {
         auto j = JpegOf({Segment(0xFE, Tagged(good))});
         j.resize(40);
         return j;
       }(),
       kErrNoRecord.text.data()},
      {"no marker byte", {0xFF, 0xD8, 0x00, 0xFE, 0x00, 0x04, 0, 0}, kErrNoRecord.text.data()},
      {"another format", JpegOf({Segment(0xFE, Tagged(ToJson(other)))}), kErrUnknownFormat.text.data()},
      {"empty format", JpegOf({Segment(0xFE, Tagged(ToJson(empty_format)))}), kErrUnknownFormat.text.data()},
      {"bad JSON", JpegOf({Segment(0xFE, Tagged("{\"format\":"))}), "json"},
      {"wrong type", JpegOf({Segment(0xFE, Tagged(R"({"format":"tavrel.skeleton/1","luma":"x"})"))}), "json"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.jpeg), c.want) << c.name;
}

}  // namespace
}  // namespace tavrel::skeleton
