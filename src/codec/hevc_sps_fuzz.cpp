// Fuzz entry point: the H.265 SPS ordering reader and the no-reorder
// rewrite on one unit, and the access-unit walk around them. A unit that
// parses must rewrite to one that parses again with the same buffer size,
// no reordering and no latency limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/hevc_reorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::codec;
  const ByteView unit(data, size);
  const auto before = HevcSpsOrderingOf(unit);
  const auto rewritten = HevcNoReorder(unit);
  if (before.has_value() != rewritten.has_value()) std::abort();
  if (before) {
    const auto after = HevcSpsOrderingOf(*rewritten);
    if (!after || after->max_dec_pic_buffering_minus1 != before->max_dec_pic_buffering_minus1 ||
        after->max_num_reorder_pics != 0 || after->max_latency_increase_plus1 != 0) {
      std::abort();
    }
  }
  (void)HevcSetReorder(unit, 3);
  (void)SpsOrderingOf(unit);
  (void)NoReorderAu(unit);
  return 0;
}
