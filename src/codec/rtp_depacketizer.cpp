#include "codec/rtp_depacketizer.h"

#include "codec/sprop.h"

namespace tavrel::codec {

void RtpDepacketizer::Push(const RtpPayload& packet, const AccessUnitFn& emit) {
  if (!au_.empty() || dropping_ || fragment_at_ != SIZE_MAX) {
    if (packet.timestamp != timestamp_) Flush(emit);
  }
  if (have_sequence_ && packet.sequence != uint16_t(last_sequence_ + 1) && fragment_at_ != SIZE_MAX) {
    // A lost packet inside a fragmented unit: the unit cannot be rebuilt.
    au_.resize(fragment_at_);
    fragment_at_ = SIZE_MAX;
  }
  have_sequence_ = true;
  last_sequence_ = packet.sequence;
  timestamp_ = packet.timestamp;
  if (!dropping_ && !packet.data.empty()) Unpack(packet.data);
  if (au_.size() > kMaxAccessUnit) Overflowed();
  if (packet.marker) Flush(emit);
}

void RtpDepacketizer::Flush(const AccessUnitFn& emit) {
  if (fragment_at_ != SIZE_MAX) {
    au_.resize(fragment_at_);
    fragment_at_ = SIZE_MAX;
  }
  if (!au_.empty() && !dropping_) emit(au_, timestamp_);
  au_.clear();
  dropping_ = false;
}

void RtpDepacketizer::Overflowed() {
  au_.clear();
  fragment_at_ = SIZE_MAX;
  dropping_ = true;
}

void RtpDepacketizer::AddUnit(ByteView unit) {
  if (unit.empty()) return;
  if (fragment_at_ != SIZE_MAX) {  // a whole unit ends an unfinished fragment
    au_.resize(fragment_at_);
    fragment_at_ = SIZE_MAX;
  }
  AppendLengthPrefixed(au_, unit);
}

void RtpDepacketizer::AddPrefixed(ByteView params) { au_.insert(au_.end(), params.begin(), params.end()); }

void RtpDepacketizer::StartFragment(ByteView header, ByteView body) {
  if (fragment_at_ != SIZE_MAX) au_.resize(fragment_at_);
  fragment_at_ = au_.size();
  PutLength(au_, 0);
  au_.insert(au_.end(), header.begin(), header.end());
  au_.insert(au_.end(), body.begin(), body.end());
}

void RtpDepacketizer::ContinueFragment(ByteView body, bool end) {
  if (fragment_at_ == SIZE_MAX) return;  // its start was lost
  au_.insert(au_.end(), body.begin(), body.end());
  if (!end) return;
  const size_t n = au_.size() - fragment_at_ - 4;
  au_[fragment_at_] = uint8_t(n >> 24);
  au_[fragment_at_ + 1] = uint8_t(n >> 16);
  au_[fragment_at_ + 2] = uint8_t(n >> 8);
  au_[fragment_at_ + 3] = uint8_t(n);
  fragment_at_ = SIZE_MAX;
}

H264Depacketizer::H264Depacketizer(std::string_view fmtp) {
  for (const auto& unit : H264SpropParameterSets(fmtp)) AppendLengthPrefixed(params_, unit);
}

bool H264Depacketizer::Keep(int type) {
  if (!AccessUnitEmpty()) return true;
  if (type == h264::kSei || type == h264::kAud) return false;
  if (type == h264::kIdr) AddPrefixed(params_);
  return true;
}

void H264Depacketizer::Unpack(ByteView p) {
  const int type = h264::Type(p[0]);
  if (type >= 1 && type <= 23) {
    if (Keep(type)) AddUnit(p);
  } else if (type == h264::kStapA) {
    for (size_t pos = 1; p.size() - pos >= 2;) {
      const size_t n = size_t(p[pos]) << 8 | p[pos + 1];
      pos += 2;
      if (n == 0 || n > p.size() - pos) break;
      ByteView unit = p.subspan(pos, n);
      if (Keep(h264::Type(unit[0]))) AddUnit(unit);
      pos += n;
    }
  } else if (type == h264::kFuA && p.size() >= 3) {
    const uint8_t fu = p[1];
    const bool start = fu & 0x80, end = fu & 0x40;
    if (start) {
      const uint8_t header = uint8_t((p[0] & 0xe0) | (fu & 0x1f));
      if (!Keep(h264::Type(header))) return;
      StartFragment(ByteView(&header, 1), p.subspan(2));
      if (end) ContinueFragment({}, true);
    } else {
      ContinueFragment(p.subspan(2), end);
    }
  }
}

H265Depacketizer::H265Depacketizer(std::string_view fmtp) : params_(H265SpropParameterSets(fmtp)) {}

void H265Depacketizer::Unpack(ByteView p) {
  if (p.size() < 2) return;
  const int type = h265::Type(p[0]);
  if (type == h265::kFragment) {
    if (p.size() < 4) return;
    const uint8_t fu = p[2];
    const bool start = fu & 0x80, end = fu & 0x40;
    const int inner = fu & 0x3f;
    if (start) {
      if (AccessUnitEmpty() && inner >= h265::kIdrWRadl && inner <= h265::kCra) AddPrefixed(params_);
      const uint8_t header[2] = {uint8_t((p[0] & 0x81) | (inner << 1)), p[1]};
      StartFragment(header, p.subspan(3));
      if (end) ContinueFragment({}, true);
    } else {
      ContinueFragment(p.subspan(3), end);
    }
  } else if (type != 50) {  // PACI packets carry nothing we use
    AddUnit(p);
  }
}

}  // namespace tavrel::codec
