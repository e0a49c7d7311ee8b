#include "vision/xcam/look_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

#include "base/json.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/look_store_testing.h"
#include "vision/xcam/track_bits_testing.h"
#include "vision/xcam/track_json.h"

namespace tavrel::xcam {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(QuantTest, StoresOneBytePerValueAndOneScale) {
  Quantised q = Quant(std::vector<float>{0.5f, -0.25f, 0});
  EXPECT_EQ(q.bytes, (base::Bytes{255, 65, 128}));
  EXPECT_EQ(q.scale, 0.5f);
  std::vector<float> back = Dequant(q.bytes, q.scale);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], 0.5f);
  EXPECT_FLOAT_EQ(back[1], -63.0f / 127 * 0.5f);  // -0.248...
  EXPECT_EQ(back[2], 0);
  // The extremes: -m is byte 1, and rounding never steps past 255.
  EXPECT_EQ(Quant(std::vector<float>{-3, 3, 2.9999998f}).bytes, (base::Bytes{1, 255, 255}));
}

TEST(QuantTest, ZeroEmptyAndNonFiniteVectors) {
  Quantised zero = Quant(std::vector<float>(768, 0));
  EXPECT_EQ(zero.bytes, base::Bytes(768, 0));
  EXPECT_EQ(zero.scale, 0);
  EXPECT_EQ(Dequant(zero.bytes, zero.scale), std::vector<float>(768, 0));
  for (const std::vector<float>& v : {std::vector<float>{}, std::vector<float>{0.5f, kNaN, 1},
                                      std::vector<float>{kInf, 0}, std::vector<float>{-kInf}}) {
    Quantised q = Quant(v);
    EXPECT_TRUE(q.bytes.empty());
    EXPECT_EQ(q.scale, 0);
  }
  EXPECT_TRUE(Dequant({}, 2).empty());
}

// Every byte under scales small, large, odd and negative gives the
// formula's float bit for bit.
TEST(QuantTest, DequantOfEveryByteIsTheFormulaBitForBit) {
  base::Bytes every(256);
  for (int b = 0; b < 256; ++b) every[size_t(b)] = uint8_t(b);
  for (float scale : {1.0f, 0.5f, 3.0f, 1e-30f, 7.3e25f, 0.123456789f, -2.5f, 1e-45f}) {
    const std::vector<float> got = Dequant(every, scale);
    ASSERT_EQ(got.size(), 256u);
    for (int b = 0; b < 256; ++b) {
      volatile float step = float(b - 128);
      step = step / 127.0f;
      const float want = step * scale;
      EXPECT_EQ(std::bit_cast<uint32_t>(got[size_t(b)]), std::bit_cast<uint32_t>(want)) << b << " " << scale;
    }
  }
}

TEST(SpreadTest, KeepsEvenlyPlacedSamplesInOrder) {
  struct Case {
    int len;
    size_t n;
    std::vector<int64_t> kept;
  } cases[] = {
      {10, 3, {0, 3, 6}},
      {4, 3, {0, 1, 2}},
      {3, 3, {0, 1, 2}},
      {20, 8, {0, 2, 5, 7, 10, 12, 15, 17}},
      {9, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {0, 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<Sample> in(size_t(c.len));
    for (int i = 0; i < c.len; ++i) in[size_t(i)].at_ns = i;
    std::vector<int64_t> got;
    for (const Sample& s : Spread(in, c.n)) got.push_back(s.at_ns);
    EXPECT_EQ(got, c.kept) << c.len << " to " << c.n;
  }
}

// t as it reads back: its vectors through one quantisation.
Track ReadBack(Track t) {
  for (Sample& s : t.samples) {
    Quantised d = Quant(s.deep), c = Quant(s.colour);
    s.deep = Dequant(d.bytes, d.scale);
    s.colour = Dequant(c.bytes, c.scale);
  }
  return t;
}

TEST(PackTest, RoundTripsWithQuantisedVectors) {
  Track t = TrackOf("t1", kLookDay0, 2, "p1");
  t.by = "face";
  t.samples[1].colour.clear();
  t.samples[1].gray = true;
  std::string packed = PackTrack(t);
  json::Json j = json::Parse(packed);
  EXPECT_FALSE(j.contains("samples"));
  ASSERT_EQ(j["q"].size(), 2u);
  EXPECT_FALSE(j["q"][0].contains("deep") || j["q"][0].contains("colour"));
  EXPECT_EQ(base::Base64Decode(j["q"][0]["dq"].get<std::string>())->size(), 768u);
  EXPECT_FALSE(j["q"][1].contains("cq") || j["q"][1].contains("cs"));
  EXPECT_EQ(j["gait"].size(), 4u);  // unquantised
  EXPECT_EQ(WriteTrack(UnpackTrack(packed)), WriteTrack(ReadBack(t)));
  // Shorter than the plain form by far: one byte per value.
  EXPECT_LT(packed.size() * 3, WriteTrack(t).size());
}

TEST(PackTest, StoresNonFiniteVectorsEmptyAndRefusesOtherNaNs) {
  Track t = TrackOf("t1", kLookDay0, 1);
  t.samples[0].deep.Edit()[5] = kNaN;
  t.samples[0].colour.Edit()[0] = kInf;
  Track back = UnpackTrack(PackTrack(t));
  EXPECT_TRUE(back.samples[0].deep.empty());
  EXPECT_TRUE(back.samples[0].colour.empty());
  t.gait[0] = kNaN;
  EXPECT_THROW(PackTrack(t), Error);
}

TEST(UnpackTest, ReadsPlainSamples) {
  Track t = TrackOf("t1", kLookDay0, 2);
  EXPECT_EQ(WriteTrack(UnpackTrack(WriteTrack(t))), WriteTrack(t));
}

TEST(UnpackTest, RefusesRecordsItNeverWrites) {
  const json::Json good = json::Parse(PackTrack(TrackOf("t1", kLookDay0, 1)));
  auto with = [&](auto change) {
    json::Json j = good;
    change(j["q"][0]);
    return j.dump();
  };
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"dq not base64", with([](json::Json& s) { s["dq"] = "***"; })},
      {"dq of 767 values", with([](json::Json& s) { s["dq"] = base::Base64Encode(base::Bytes(767, 128)); })},
      {"cq of 768 values", with([](json::Json& s) { s["cq"] = base::Base64Encode(base::Bytes(768, 128)); })},
      {"dq not a text", with([](json::Json& s) { s["dq"] = 5; })},
      {"negative scale", with([](json::Json& s) { s["ds"] = -1; })},
      {"scale without values", with([](json::Json& s) { s.erase("dq"); })},
      {"byte 0 beside a scale", with([](json::Json& s) { s["dq"] = base::Base64Encode(base::Bytes(768, 0)); })},
      {"bytes without a scale", with([](json::Json& s) { s.erase("ds"); })},
      {"scale out of float range", with([](json::Json& s) { s["ds"] = 1e300; })},
      {"shape of 5", with([](json::Json& s) {
         s["shape"] = {1, 1, 1, 1, 1};
       })},
      {"unknown sample key", with([](json::Json& s) { s["dz"] = 1; })},
      {"sample not an object", with([](json::Json& s) { s = 1; })},
      {"q not a list",
       [&] {
         json::Json j = good;
         j["q"] = 1;
         return j.dump();
       }()},
      {"gait of 3",
       [&] {
         json::Json j = good;
         j["gait"] = {1, 2, 3};
         return j.dump();
       }()},
      {"NaN text",
       R"({"id":"t1","camera":"c","start":"2026-01-05T00:00:00Z","end":"2026-01-05T00:00:01Z","gait":[NaN,1,1,1]})"},
      {"not an object", "[1]"},
      {"cut", good.dump().substr(0, 100)},
  };
  for (const Case& c : cases) EXPECT_THROW(UnpackTrack(c.text), Error) << c.what;
}

// The strict reader's track of a text: a leading space is valid JSON but
// not the packed form, so the scan leaves it to that reader.
Track Strict(const std::string& text) {
  EXPECT_FALSE(ScanPackedTrack(" " + text));
  return UnpackTrack(" " + text);
}

TEST(ScanTest, ReadsWhatPackWritesAsTheStrictReaderDoes) {
  std::vector<Track> tracks = SimulateHousehold().tracks;
  tracks.resize(std::min<size_t>(tracks.size(), 400));
  Track odd = TrackOf("t-odd", kLookDay0 - 1, 3, "p1", true);  // a time before the day, ns-precise
  odd.by = "gait";
  odd.enrolled = odd.open = true;
  odd.entry = {-0.0f, 1e-30f};
  odd.samples[0].gray = true;
  odd.samples[0].scene = -3.25e-7f;
  odd.samples[0].shoulder_torso = 20;
  odd.samples[1].deep.assign(768, 0);
  odd.samples[1].colour.clear();
  odd.samples[2].shape.clear();
  odd.gait.clear();
  tracks.push_back(odd);
  tracks.push_back(TrackOf("t-bare", kLookDay0, 0));
  for (const Track& t : tracks) {
    const std::string packed = PackTrack(t);
    std::optional<Track> scanned = ScanPackedTrack(packed);
    ASSERT_TRUE(scanned) << packed.substr(0, 200);
    EXPECT_EQ(TrackBits(*scanned), TrackBits(Strict(packed))) << t.id;
  }
}

TEST(ScanTest, ReadsOtherFormsAsTheStrictReaderOrLeavesThemToIt) {
  const std::string head = R"({"id":"t1","camera":"c","start":"2026-01-05T00:00:00Z","end":"2026-01-05T00:00:01Z",)";
  const std::string at = R"("at":"2026-01-05T00:00:00.5Z")";
  struct Case {
    std::string text;
    bool scanned;
  } cases[] = {
      // Forms PackTrack does not write, read the same way.
      {R"({"end":"2026-01-05T00:00:01Z","start":"2026-01-05T00:00:00Z","id":"t1"})", true},
      {head + R"("entry":{"y":-0,"x":-0.0},"exit":{"x":1E-2,"y":25},"has_exit":false})", true},
      {head + R"("q":[{)" + at + R"(,"box_h":1e2,"elev":-1.5e+1,"ds":0,"dq":""}],"gait":[]})", true},
      {head + R"("q":[]})", true},
      // Forms left to the strict reader.
      {" " + head + R"("by":"x"})", false},
      {head + R"("by": "x"})", false},
      {head + R"("by":"\u0078"})", false},
      {head + R"("person":null})", false},
      {head + R"("by":"x","by":"y"})", false},
      {head + R"("q":[{)" + at + R"(,"elev":1000000000000000000}]})", false},
      {head + R"("samples":[{)" + at + R"(}]})", false},
      {head + R"("q":[{)" + at + R"(,"deep":[]}]})", false},
  };
  for (const Case& c : cases) {
    std::optional<Track> scanned = ScanPackedTrack(c.text);
    EXPECT_EQ(scanned.has_value(), c.scanned) << "[" << c.text << "]";
    const Track strict = Strict(c.text);
    if (scanned) {
      EXPECT_EQ(TrackBits(*scanned), TrackBits(strict)) << c.text;
    }
    EXPECT_EQ(TrackBits(UnpackTrack(c.text)), TrackBits(strict)) << c.text;
  }
}

}  // namespace
}  // namespace tavrel::xcam
