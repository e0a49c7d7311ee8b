#include "vision/decode/key_sps.h"

#include <algorithm>

#include "codec/hevc_reorder.h"

namespace tavrel::decode {
namespace {

// Where the first picture unit's start code begins (the end when none), and
// whether an SPS comes after it.
std::pair<size_t, bool> HeadersEnd(codec::ByteView au) {
  size_t end = au.size();
  bool sps_after = false;
  codec::ForEachAnnexB(au, [&](codec::ByteView unit) {
    const int type = codec::h265::Type(unit[0]);
    const size_t at = size_t(unit.data() - au.data());
    if (end == au.size() && type < codec::h265::kVps) {
      end = size_t(codec::FindStart(au.first(at), at >= 4 ? at - 4 : 0));
    } else if (end != au.size() && type == codec::h265::kSps) {
      sps_after = true;
    }
    return !sps_after;
  });
  return {end, sps_after};
}

}  // namespace

bool KeySps::Rewrite(base::Bytes& au) {
  const auto [end, sps_after] = HeadersEnd(au);
  if (sps_after) {
    // Not the usual shape: rewritten whole, nothing kept.
    note_ = codec::SpsOrderingOf(au);
    base::Bytes out = codec::NoReorderAu(au);
    const bool changed = out != au;
    au.swap(out);
    kept_ = false;
    return changed;
  }
  const codec::ByteView headers(au.data(), end);
  if (!kept_ || !std::ranges::equal(headers, headers_in_)) {
    kept_ = true;
    headers_in_.assign(headers.begin(), headers.end());
    note_ = codec::SpsOrderingOf(headers);
    headers_out_ = codec::NoReorderAu(headers);
    changed_ = headers_out_ != headers_in_;
  }
  if (changed_) {
    au.erase(au.begin(), au.begin() + ptrdiff_t(end));
    au.insert(au.begin(), headers_out_.begin(), headers_out_.end());
  }
  return changed_;
}

}  // namespace tavrel::decode
