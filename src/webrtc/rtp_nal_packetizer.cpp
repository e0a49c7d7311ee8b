#include "webrtc/rtp_nal_packetizer.h"

#include <algorithm>
#include <cstring>

#include "codec/nal.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

NalPacketizer::NalPacketizer(const NalFormat& format, size_t max_payload)
    : format_(format), max_(std::max(max_payload, format.fragment_header + 1)), buf_(max_) {}

void NalPacketizer::Packetize(std::span<const uint8_t> access_unit, const PayloadSink& emit) {
  std::vector<std::span<const uint8_t>> units = codec::SplitAnnexB(access_unit);
  std::erase_if(units, [&](auto u) { return u.size() < format_.header_size; });
  size_t n = units.size();
  size_t i = 0;
  while (i < n) {
    if (units[i].size() > max_) {
      Fragment(units[i], i + 1 == n, emit);
      ++i;
      continue;
    }
    // Take as many following units as fit into one aggregation payload.
    size_t size = format_.header_size;
    size_t j = i;
    while (j < n && size + 2 + units[j].size() <= max_) {
      size += 2 + units[j].size();
      ++j;
    }
    if (j - i >= 2) {
      Aggregate(NalUnits(units).subspan(i, j - i), j == n, emit);
      i = j;
    } else {
      emit(units[i], i + 1 == n);
      ++i;
    }
  }
}

void NalPacketizer::Fragment(std::span<const uint8_t> unit, bool last, const PayloadSink& emit) {
  std::span<const uint8_t> body = unit.subspan(format_.header_size);
  size_t room = max_ - format_.fragment_header;
  size_t count = (body.size() + room - 1) / room;
  // Balanced pieces: sizes differ by at most one byte, so no runt packet.
  size_t base = body.size() / count;
  size_t extra = body.size() % count;
  size_t offset = 0;
  for (size_t k = 0; k < count; ++k) {
    size_t piece = base + (k < extra ? 1 : 0);
    bool start = k == 0;
    bool end = k + 1 == count;
    format_.fragment_headers(unit, start, end, buf_.data());
    std::memcpy(buf_.data() + format_.fragment_header, body.data() + offset, piece);
    offset += piece;
    emit(std::span<const uint8_t>(buf_.data(), format_.fragment_header + piece), last && end);
  }
}

void NalPacketizer::Aggregate(NalUnits units, bool last, const PayloadSink& emit) {
  format_.aggregation_header(units, buf_.data());
  size_t at = format_.header_size;
  for (auto unit : units) {
    Put16(buf_.data() + at, static_cast<uint16_t>(unit.size()));
    std::memcpy(buf_.data() + at + 2, unit.data(), unit.size());
    at += 2 + unit.size();
  }
  emit(std::span<const uint8_t>(buf_.data(), at), last);
}

}  // namespace tavrel::webrtc
