#include "live/mosaic_flv.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/big_endian.h"

namespace tavrel::live {
namespace {

constexpr uint8_t kVideoTag = 9;
constexpr uint8_t kAvc = 7;
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

[[noreturn]] void Bad(std::string_view what) { throw Error::Detailed(kErrBadEncoderOutput, fmt::format(": {}", what)); }

// A big-endian length of 1 to 4 bytes, as the configuration record sets.
uint32_t Length(const uint8_t* p, int n) {
  switch (n) {
    case 1: return p[0];
    case 2: return base::Get16(p);
    case 3: return base::Get24(p);
    default: return base::Get32(p);
  }
}

void AppendNal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

FlvUnitReader::FlvUnitReader(int fps, Unit on_unit) : fps_(std::max(fps, 1)), on_unit_(std::move(on_unit)) {}

void FlvUnitReader::Feed(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const size_t take = std::min(want_ - buf_.size(), bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (buf_.size() < want_) return;
    switch (stage_) {
      case Stage::kFileHeader:
        if (buf_[0] != 'F' || buf_[1] != 'L' || buf_[2] != 'V' || base::Get32(&buf_[5]) != 9) Bad("not FLV");
        stage_ = Stage::kTagHeader;
        want_ = 11;
        break;
      case Stage::kTagHeader: {
        tag_type_ = buf_[0] & 0x1f;
        const uint32_t size = base::Get24(&buf_[1]);
        tag_time_ms_ = base::Get24(&buf_[4]) | uint32_t{buf_[7]} << 24;
        stage_ = size == 0 ? Stage::kTrailer : Stage::kBody;
        want_ = size == 0 ? 4 : size;
        break;
      }
      case Stage::kBody:
        TagDone();
        stage_ = Stage::kTrailer;
        want_ = 4;
        break;
      case Stage::kTrailer:
        stage_ = Stage::kTagHeader;
        want_ = 11;
        break;
    }
    buf_.clear();
  }
}

void FlvUnitReader::Finish() const {
  if (!buf_.empty() || stage_ == Stage::kBody) Bad("stream cut short");
}

void FlvUnitReader::TagDone() {
  if (tag_type_ != kVideoTag) return;  // script data or audio: not ours
  if (buf_.size() < 5 || (buf_[0] & 0x0f) != kAvc) Bad("not an H.264 video tag");
  const bool key = (buf_[0] >> 4) == 1;
  const auto body = std::span<const uint8_t>(buf_).subspan(5);
  switch (buf_[1]) {
    case 0: ReadConfig(body); return;
    case 1: ReadUnit(key, tag_time_ms_, body); return;
    default: return;  // end of sequence
  }
}

void FlvUnitReader::ReadConfig(std::span<const uint8_t> r) {
  if (!sps_pps_.empty()) return;  // the first set holds
  if (r.size() < 6) Bad("short decoder configuration");
  length_size_ = (r[4] & 3) + 1;
  std::vector<uint8_t> sets;
  size_t at = 5;
  bool have_sps = false, have_pps = false;
  for (int list = 0; list < 2; ++list) {
    if (at >= r.size()) Bad("short decoder configuration");
    const int count = list == 0 ? (r[at] & 0x1f) : r[at];
    ++at;
    for (int i = 0; i < count; ++i) {
      if (at + 2 > r.size()) Bad("short decoder configuration");
      const size_t n = base::Get16(&r[at]);
      at += 2;
      if (n == 0 || n > r.size() - at) Bad("parameter set overruns its tag");
      AppendNal(sets, r.subspan(at, n));
      at += n;
      (list == 0 ? have_sps : have_pps) = true;
    }
  }
  if (!have_sps || !have_pps) Bad("no SPS or PPS");
  sps_pps_ = std::move(sets);
}

void FlvUnitReader::ReadUnit(bool key, uint32_t time_ms, std::span<const uint8_t> nalus) {
  if (sps_pps_.empty()) Bad("unit before the parameter sets");
  const int64_t index = (int64_t{time_ms} * fps_ + 500) / 1000;
  if (index <= last_index_) Bad(fmt::format("index {} after {}", index, last_index_));
  std::vector<uint8_t> out;
  out.reserve(nalus.size() + (key ? sps_pps_.size() : 0) + 64);
  if (key) out = sps_pps_;
  bool idr = false;
  for (size_t at = 0; at < nalus.size();) {
    if (nalus.size() - at < static_cast<size_t>(length_size_)) Bad("NAL unit length overruns its tag");
    const size_t n = Length(&nalus[at], length_size_);
    at += length_size_;
    if (n == 0 || n > nalus.size() - at) Bad("NAL unit overruns its tag");
    const uint8_t type = nalus[at] & 0x1f;
    idr |= type == 5;
    if (!(key && (type == 7 || type == 8))) AppendNal(out, nalus.subspan(at, n));  // ours lead already
    at += n;
  }
  if (key && !idr) Bad("keyframe without an IDR slice");
  if (out.size() == (key ? sps_pps_.size() : 0)) Bad("empty unit");
  last_index_ = index;
  on_unit_(index, key, std::move(out));
}

}  // namespace tavrel::live
