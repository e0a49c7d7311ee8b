#include "codec/hevc_reorder.h"

#include <algorithm>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/h265_sps_head.h"

namespace tavrel::codec {
namespace {

constexpr size_t kHeaderBytes = 2;

// One Annex B unit as the walk finds it: where its start code begins, where
// the unit begins and where it ends (the next start code, or the end).
struct UnitSpan {
  size_t code = 0;
  size_t start = 0;
  size_t end = 0;
};

// Calls fn(UnitSpan) for each unit; trailing zero bytes stay in the unit.
template <typename Fn>
void WalkAnnexB(ByteView au, Fn&& fn) {
  int64_t a = FindStart(au, 0);
  while (a >= 0 && size_t(a) < au.size()) {
    const size_t code = size_t(a);
    const bool four = au.size() - code >= 4 && au[code + 2] == 0;  // 00 00 00 01
    const size_t start = code + (four ? 4 : 3);
    const int64_t next = FindStart(au, start);
    const size_t end = next < 0 ? au.size() : size_t(next);
    if (!fn(UnitSpan{code, start, end})) return;
    a = next;
  }
}

ByteView WithoutTrailingZeros(ByteView unit) {
  size_t n = unit.size();
  while (n > 0 && unit[n - 1] == 0) --n;
  return unit.first(n);
}

uint64_t BitLength(const base::Bytes& b) { return uint64_t(b.size()) * 8; }

bool BitAt(const base::Bytes& b, uint64_t pos) { return (b[pos >> 3] >> (7 - (pos & 7))) & 1; }

}  // namespace

std::optional<HevcSpsOrdering> HevcSpsOrderingOf(ByteView nal) {
  if (nal.size() <= 3 || h265::Type(nal[0]) != h265::kSps) return std::nullopt;
  HevcSpsOrdering o;
  o.rbsp = RemoveEmulationPrevention(nal.subspan(kHeaderBytes));
  BitReader r(o.rbsp);
  const H265SpsHead head = ReadH265SpsHead(r);
  if (r.Flag()) {
    for (int i = 0; i < 4; ++i) r.Ue();  // conformance window offsets
  }
  r.Ue();  // bit_depth_luma_minus8
  r.Ue();  // bit_depth_chroma_minus8
  r.Ue();  // log2_max_pic_order_cnt_lsb_minus4
  const bool per_sub_layer = r.Flag();
  o.last_sub_layer = head.max_sub_layers_minus1;
  o.first_sub_layer = per_sub_layer ? 0 : o.last_sub_layer;
  o.ordering_pos = r.pos();
  for (uint32_t i = o.first_sub_layer; i <= o.last_sub_layer; ++i) {
    o.max_dec_pic_buffering_minus1 = r.Ue();
    o.max_num_reorder_pics = r.Ue();
    o.max_latency_increase_plus1 = r.Ue();
  }
  if (!r.ok()) return std::nullopt;
  o.ordering_end = r.pos();
  return o;
}

std::optional<base::Bytes> HevcSetReorder(ByteView nal, uint32_t limit) {
  const auto o = HevcSpsOrderingOf(nal);
  if (!o) return std::nullopt;
  BitReader r(o->rbsp);
  BitWriter w;
  for (uint64_t left = o->ordering_pos; left > 0;) {
    const int n = int(std::min<uint64_t>(left, 32));
    w.Bits(r.Bits(n), n);
    left -= uint64_t(n);
  }
  for (uint32_t i = o->first_sub_layer; i <= o->last_sub_layer; ++i) {
    const uint32_t dpb = r.Ue();
    r.Ue();
    r.Ue();
    w.Ue(dpb);
    w.Ue(std::min(dpb, limit));
    w.Ue(0);  // max_latency_increase_plus1 0: no latency limit
  }
  // Everything between the triples and the rbsp_stop_one_bit (the rest of
  // the SPS, VUI and extensions) is copied bit for bit.
  uint64_t stop = BitLength(o->rbsp);
  while (stop > o->ordering_end && !BitAt(o->rbsp, stop - 1)) --stop;
  const uint64_t rest_end = stop > o->ordering_end ? stop - 1 : o->ordering_end;
  for (uint64_t left = rest_end - o->ordering_end; left > 0;) {
    const int n = int(std::min<uint64_t>(left, 32));
    w.Bits(r.Bits(n), n);
    left -= uint64_t(n);
  }
  w.Flag(true);  // rbsp_stop_one_bit; the writer pads with zero bits
  base::Bytes out(nal.begin(), nal.begin() + kHeaderBytes);
  const base::Bytes payload = AddEmulationPrevention(w.bytes());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<base::Bytes> HevcNoReorder(ByteView nal) {
  const auto o = HevcSpsOrderingOf(nal);
  if (!o) return std::nullopt;
  if (o->max_num_reorder_pics == 0 && o->max_latency_increase_plus1 == 0) return base::Bytes(nal.begin(), nal.end());
  return HevcSetReorder(nal, 0);
}

std::string SpsOrderingOf(ByteView au) {
  std::string note = "no SPS";
  WalkAnnexB(au, [&](UnitSpan u) {
    const ByteView unit = au.subspan(u.start, u.end - u.start);
    if (unit.size() < 2 || h265::Type(unit[0]) != h265::kSps) return true;
    const auto o = HevcSpsOrderingOf(WithoutTrailingZeros(unit));
    note = o ? "dpb " + std::to_string(uint64_t{o->max_dec_pic_buffering_minus1} + 1) + " reorder " +
                   std::to_string(o->max_num_reorder_pics) + " latency " + std::to_string(o->max_latency_increase_plus1)
             : std::string(kUnparsableHevcSps);
    return false;
  });
  return note;
}

base::Bytes NoReorderAu(ByteView au) {
  base::Bytes out;
  bool changed = false;
  WalkAnnexB(au, [&](UnitSpan u) {
    const ByteView unit = au.subspan(u.start, u.end - u.start);
    std::optional<base::Bytes> rewritten;
    if (unit.size() > 1 && h265::Type(unit[0]) == h265::kSps) {
      const ByteView trimmed = WithoutTrailingZeros(unit);
      rewritten = HevcNoReorder(trimmed);
      if (rewritten && std::ranges::equal(*rewritten, unit)) rewritten.reset();
    }
    if (rewritten) {
      if (!changed) out.assign(au.begin(), au.begin() + ptrdiff_t(u.code));
      changed = true;
      out.insert(out.end(), au.begin() + ptrdiff_t(u.code), au.begin() + ptrdiff_t(u.start));
      out.insert(out.end(), rewritten->begin(), rewritten->end());
    } else if (changed) {
      out.insert(out.end(), au.begin() + ptrdiff_t(u.code), au.begin() + ptrdiff_t(u.end));
    }
    return true;
  });
  if (!changed) return base::Bytes(au.begin(), au.end());
  return out;
}

}  // namespace tavrel::codec
