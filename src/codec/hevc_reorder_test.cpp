#include "codec/hevc_reorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/parameter_sets.h"

namespace tavrel::codec {
namespace {

base::Bytes Hex(std::string_view h) { return *base::HexDecode(h); }

std::string Bits(const base::Bytes& b, uint64_t n) {
  std::string s;
  for (uint64_t i = 0; i < n; ++i) s += ((b[i >> 3] >> (7 - (i & 7))) & 1) ? '1' : '0';
  return s;
}

TEST(BitWriterTest, ExpGolombCodes) {
  struct Case {
    uint32_t v;
    std::string bits;
  } cases[] = {{0, "1"}, {1, "010"}, {2, "011"}, {3, "00100"}, {6, "00111"}, {7, "0001000"}};
  for (const auto& c : cases) {
    BitWriter w;
    w.Ue(c.v);
    EXPECT_EQ(Bits(w.bytes(), w.bit_count()), c.bits) << c.v;
    BitReader r(w.bytes());
    EXPECT_EQ(r.Ue(), c.v);
  }
  BitWriter widest;  // 2^32 needs 32 zeros and 33 bits
  widest.Ue(0xffffffffu);
  EXPECT_EQ(widest.bit_count(), 65u);
  EXPECT_EQ(Bits(widest.bytes(), 65), std::string(32, '0') + "1" + std::string(32, '0'));
  BitWriter w;  // wide values read back (the reader stops at 31 leading zeros)
  for (uint32_t v : {0xfffffffeu, 0x7fffffffu, 0x80000000u, 12345u}) w.Ue(v);
  w.Bits(0x5, 3);
  BitReader r(w.bytes());
  for (uint32_t v : {0xfffffffeu, 0x7fffffffu, 0x80000000u, 12345u}) EXPECT_EQ(r.Ue(), v);
  EXPECT_EQ(r.Bits(3), 5u);
  EXPECT_TRUE(r.ok());
}

TEST(BitWriterTest, EmulationPreventionIsInsertedWhereAStartCodeCouldAppear) {
  struct Case {
    std::string_view rbsp, want;
  } cases[] = {
      {"000002", "00000302"}, {"000001", "00000301"},     {"000003", "00000303"},         {"000000", "00000300"},
      {"000004", "000004"},   {"00000000", "0000030000"}, {"0000020000", "000003020000"}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::HexEncode(AddEmulationPrevention(Hex(c.rbsp))), c.want) << c.rbsp;
    EXPECT_EQ(RemoveEmulationPrevention(AddEmulationPrevention(Hex(c.rbsp))), Hex(c.rbsp));
  }
}

struct Triple {
  uint32_t dpb, reorder, latency;
};

// An H.265 SPS (header 42 01) written field by field: everything before
// the ordering info, the triples, then `rest` and the stop bit.
struct SpsSpec {
  uint32_t max_sub_layers_minus1 = 0;
  bool per_sub_layer = true;
  bool conformance_window = false;
  std::vector<Triple> triples = {{4, 2, 0}};
  std::function<void(BitWriter&)> rest = [](BitWriter& w) {
    w.Bits(0xdeadbeef, 32);
    w.Bits(0x15, 5);
  };
};

// The RBSP, and the bit count of what comes before the triples.
base::Bytes SpsRbsp(const SpsSpec& s, uint64_t* prefix_bits = nullptr) {
  BitWriter w;
  w.Bits(0, 4);  // sps_video_parameter_set_id
  w.Bits(s.max_sub_layers_minus1, 3);
  w.Bits(1, 1);            // temporal id nesting
  w.Bits(0x01, 8);         // profile space, tier, Main
  w.Bits(0x60000000, 32);  // compatibility flags
  w.Bits(0x9, 4);          // progressive, frame only
  w.Bits(0, 32);           // 43 reserved bits and the inbld flag: where cameras' SPSs hold 00 00 03
  w.Bits(0, 12);
  w.Bits(93, 8);  // level 3.1
  for (uint32_t i = 0; i < s.max_sub_layers_minus1; ++i) {
    w.Flag(false);
    w.Flag(true);
  }
  if (s.max_sub_layers_minus1 > 0) w.Bits(0, int(2 * (8 - s.max_sub_layers_minus1)));
  for (uint32_t i = 0; i < s.max_sub_layers_minus1; ++i) w.Bits(90, 8);
  w.Ue(0);  // sps id
  w.Ue(1);  // 4:2:0
  w.Ue(1920);
  w.Ue(1080);
  w.Flag(s.conformance_window);
  if (s.conformance_window) {
    for (uint32_t v : {0u, 0u, 0u, 4u}) w.Ue(v);
  }
  w.Ue(0);
  w.Ue(0);
  w.Ue(4);
  w.Flag(s.per_sub_layer);
  if (prefix_bits) *prefix_bits = w.bit_count();
  for (const Triple& t : s.triples) {
    w.Ue(t.dpb);
    w.Ue(t.reorder);
    w.Ue(t.latency);
  }
  s.rest(w);
  w.Flag(true);
  return w.bytes();
}

base::Bytes SpsUnit(const SpsSpec& s) {
  base::Bytes out = {0x42, 0x01};
  const base::Bytes payload = AddEmulationPrevention(SpsRbsp(s));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(HevcReorderTest, ReadsTheOrderingInfo) {
  SpsSpec s;
  const base::Bytes unit = SpsUnit(s);
  ASSERT_NE(base::HexEncode(unit).find("000003"), std::string::npos);  // read with prevention removed
  const auto o = HevcSpsOrderingOf(unit);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->max_dec_pic_buffering_minus1, 4u);
  EXPECT_EQ(o->max_num_reorder_pics, 2u);
  EXPECT_EQ(o->max_latency_increase_plus1, 0u);
  EXPECT_EQ(o->first_sub_layer, 0u);
  uint64_t prefix = 0;
  SpsRbsp(s, &prefix);
  EXPECT_EQ(o->ordering_pos, prefix);

  SpsSpec layers;  // one triple per sub-layer; the last one counts
  layers.max_sub_layers_minus1 = 2;
  layers.conformance_window = true;
  layers.triples = {{1, 0, 0}, {2, 1, 3}, {5, 3, 7}};
  const auto l = HevcSpsOrderingOf(SpsUnit(layers));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->first_sub_layer, 0u);
  EXPECT_EQ(l->last_sub_layer, 2u);
  EXPECT_EQ(l->max_num_reorder_pics, 3u);
  EXPECT_EQ(l->max_latency_increase_plus1, 7u);

  SpsSpec last_only = layers;  // without per-layer info only the last is coded
  last_only.per_sub_layer = false;
  last_only.triples = {{5, 3, 7}};
  const auto lo = HevcSpsOrderingOf(SpsUnit(last_only));
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->first_sub_layer, 2u);
  EXPECT_EQ(lo->max_dec_pic_buffering_minus1, 5u);
}

TEST(HevcReorderTest, RewriteKeepsEveryOtherBit) {
  struct Case {
    std::string name;
    SpsSpec in;
    uint32_t limit;
    std::vector<Triple> want;
  };
  SpsSpec layers;
  layers.max_sub_layers_minus1 = 2;
  layers.triples = {{1, 0, 0}, {2, 1, 3}, {5, 3, 7}};
  SpsSpec long_rest;
  long_rest.rest = [](BitWriter& w) {
    for (int i = 0; i < 40; ++i) w.Bits(0x9e3779b9u * uint32_t(i + 1), 31);
  };
  const Case cases[] = {
      {"reorder 2 to 0", SpsSpec{}, 0, {{4, 0, 0}}},
      {"limit above", SpsSpec{}, 3, {{4, 3, 0}}},
      {"limit beyond the buffer", SpsSpec{}, 9, {{4, 4, 0}}},
      {"per sub-layer", layers, 2, {{1, 1, 0}, {2, 2, 0}, {5, 2, 0}}},
      {"long tail", long_rest, 0, {{4, 0, 0}}},
  };
  for (const auto& c : cases) {
    SpsSpec want_spec = c.in;
    want_spec.triples = c.want;
    const auto got = HevcSetReorder(SpsUnit(c.in), c.limit);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(base::HexEncode(*got), base::HexEncode(SpsUnit(want_spec))) << c.name;
  }
}

TEST(HevcReorderTest, NoReorderChangesOnlyWhatDeclaresReordering) {
  const base::Bytes reorder = SpsUnit(SpsSpec{});
  const auto rewritten = HevcNoReorder(reorder);
  ASSERT_TRUE(rewritten);
  EXPECT_NE(*rewritten, reorder);
  const auto o = HevcSpsOrderingOf(*rewritten);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->max_dec_pic_buffering_minus1, 4u);  // the buffer is kept
  EXPECT_EQ(o->max_num_reorder_pics, 0u);
  EXPECT_EQ(o->max_latency_increase_plus1, 0u);

  SpsSpec latency_only;  // a latency limit alone is rewritten too
  latency_only.triples = {{3, 0, 2}};
  SpsSpec latency_want;
  latency_want.triples = {{3, 0, 0}};
  EXPECT_EQ(HevcNoReorder(SpsUnit(latency_only)), SpsUnit(latency_want));

  SpsSpec none;
  none.triples = {{4, 0, 0}};
  EXPECT_EQ(HevcNoReorder(SpsUnit(none)), SpsUnit(none));
}

TEST(HevcReorderTest, EmulationPreventionIsPutBackAfterTheRewrite) {
  // The tail is placed so that, two bits earlier after the rewrite (reorder
  // 2 is 011, 0 is 1), it holds a byte-aligned 00 00 02.
  SpsSpec s;
  uint64_t prefix = 0;
  SpsRbsp(s, &prefix);
  const uint64_t triple_end = prefix + 5 /*ue 4*/ + 1 /*ue 0*/ + 1 /*ue 0*/;
  const int pad = int((8 - triple_end % 8) % 8);
  s.rest = [pad](BitWriter& w) {
    w.Bits(0, pad);
    w.Bits(0x000002, 24);
    w.Bits(0xff, 8);
  };
  const auto got = HevcNoReorder(SpsUnit(s));
  ASSERT_TRUE(got);
  const std::string hex = base::HexEncode(*got);
  EXPECT_NE(hex.find("00000302ff"), std::string::npos) << hex;
  EXPECT_EQ(hex.find("000002"), std::string::npos) << hex;
}

TEST(HevcReorderTest, UnparsableUnitsAreReported) {
  const base::Bytes good = SpsUnit(SpsSpec{});
  EXPECT_FALSE(HevcSpsOrderingOf(Hex("420101")));        // 3 bytes
  EXPECT_FALSE(HevcSpsOrderingOf(Hex("40010c01ffff")));  // a VPS
  EXPECT_FALSE(HevcSetReorder(Hex("4401c0"), 0));
  // Every cut ends before the ordering info or parses; a parsed cut
  // rewrites to a unit whose ordering reads back as the rewrite promised.
  for (size_t n = 0; n <= good.size(); ++n) {
    const ByteView cut = ByteView(good).first(n);
    const auto o = HevcSpsOrderingOf(cut);
    if (!o) {
      EXPECT_FALSE(HevcNoReorder(cut));
      continue;
    }
    const auto again = HevcSpsOrderingOf(*HevcNoReorder(cut));
    ASSERT_TRUE(again) << n;
    EXPECT_EQ(again->max_dec_pic_buffering_minus1, o->max_dec_pic_buffering_minus1);
    EXPECT_EQ(again->max_num_reorder_pics, 0u);
  }
}

base::Bytes Cat(std::initializer_list<ByteView> parts) {
  base::Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HevcReorderTest, AccessUnitRewriteKeepsStartCodesAndOtherUnits) {
  const base::Bytes sc4 = Hex("00000001"), sc3 = Hex("000001");
  const base::Bytes aud = Hex("46010c"), vps = Hex("40010c01ffff"), pps = Hex("4401c172"), idr = Hex("2601af09");
  const base::Bytes sps = SpsUnit(SpsSpec{});
  const base::Bytes fixed = *HevcNoReorder(sps);
  SpsSpec none;
  none.triples = {{4, 0, 0}};
  const base::Bytes sps0 = SpsUnit(none);
  const base::Bytes broken = base::Bytes(sps.begin(), sps.begin() + 10);

  struct Case {
    std::string name;
    base::Bytes in, want;
  };
  const Case cases[] = {
      {"rewritten", Cat({sc4, aud, sc3, vps, sc4, sps, sc3, pps, sc3, idr}),
       Cat({sc4, aud, sc3, vps, sc4, fixed, sc3, pps, sc3, idr})},
      {"trailing zeros of the unit dropped", Cat({Hex("ee"), sc3, sps, Hex("0000"), sc4, idr}),
       Cat({Hex("ee"), sc3, fixed, sc4, idr})},
      {"two SPSs", Cat({sc4, sps, sc4, sps}), Cat({sc4, fixed, sc4, fixed})},
      {"already without reordering", Cat({sc4, vps, sc4, sps0, sc4, idr}), Cat({sc4, vps, sc4, sps0, sc4, idr})},
      {"unparsable SPS kept", Cat({sc4, broken, sc4, sps}), Cat({sc4, broken, sc4, fixed})},
      {"no SPS", Cat({sc4, idr}), Cat({sc4, idr})},
      {"no start code", sps, sps},
  };
  for (const auto& c : cases) EXPECT_EQ(base::HexEncode(NoReorderAu(c.in)), base::HexEncode(c.want)) << c.name;
}

TEST(HevcReorderTest, OrderingNote) {
  const base::Bytes sc4 = Hex("00000001");
  struct Case {
    base::Bytes au;
    std::string want;
  } cases[] = {
      {Cat({sc4, Hex("2601af")}), "no SPS"},
      {Cat({sc4, SpsUnit(SpsSpec{}), Hex("0000")}), "dpb 5 reorder 2 latency 0"},
      {Cat({sc4, Hex("42010101")}), std::string(kUnparsableHevcSps)},
      {{}, "no SPS"},
  };
  for (const auto& c : cases) EXPECT_EQ(SpsOrderingOf(c.au), c.want);
}

// The RBSP bits from `from` to the stop bit (excluded).
std::string TailBits(const base::Bytes& rbsp, uint64_t from) {
  std::string all = Bits(rbsp, uint64_t(rbsp.size()) * 8);
  all.erase(all.find_last_of('1'));
  return all.substr(size_t(from));
}

TEST(HevcReorderTest, RealEncoderSpsKeepsItsBitsAroundTheOrderingInfo) {
  std::ifstream in(std::string(TAVREL_TESTDATA) + "/small.h265", std::ios::binary);
  const base::Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (ByteView unit : SplitAnnexB(stream)) {
    if (h265::Type(unit[0]) != h265::kSps) continue;
    const auto o = HevcSpsOrderingOf(unit);
    ASSERT_TRUE(o);
    ASSERT_NE(o->max_latency_increase_plus1, 0u);  // x265 declares a latency limit: the rewrite must change it
    const auto rewritten = HevcNoReorder(unit);
    ASSERT_TRUE(rewritten);
    const auto r = HevcSpsOrderingOf(*rewritten);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->max_dec_pic_buffering_minus1, o->max_dec_pic_buffering_minus1);
    EXPECT_EQ(r->max_num_reorder_pics, 0u);
    EXPECT_EQ(r->max_latency_increase_plus1, 0u);
    EXPECT_EQ(r->ordering_pos, o->ordering_pos);
    EXPECT_EQ(Bits(r->rbsp, r->ordering_pos), Bits(o->rbsp, o->ordering_pos));
    EXPECT_EQ(TailBits(r->rbsp, r->ordering_end), TailBits(o->rbsp, o->ordering_end));
    EXPECT_EQ(ParseH265Sps(*rewritten)->width, ParseH265Sps(unit)->width);
    return;
  }
  FAIL() << "no SPS in small.h265";
}

}  // namespace
}  // namespace tavrel::codec
