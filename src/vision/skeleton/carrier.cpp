#include "vision/skeleton/carrier.h"

#include <algorithm>

#include "base/big_endian.h"
#include "vision/skeleton/errors.h"

namespace tavrel::skeleton {
namespace {

// JPEG markers (ITU-T T.81, table B.1).
constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kCom = 0xFE;

bool IsJpeg(std::span<const uint8_t> b) { return b.size() >= 4 && b[0] == 0xFF && b[1] == kSoi; }

}  // namespace

std::vector<uint8_t> Embed(std::span<const uint8_t> jpeg, Record record) {
  if (!IsJpeg(jpeg)) throw Error(kErrNotJpeg);
  if (record.format.empty()) record.format = kFormat;
  if (record.layout.empty()) record.layout = kLayout;
  std::string text = ToJson(record);
  while (kTag.size() + text.size() >= kMaxPayload) {
    auto& frames = record.sequence.frames;
    if (!frames || frames->empty()) throw Error(kErrTooLarge);
    frames->erase(frames->begin());
    if (!frames->empty()) frames->pop_back();
    text = ToJson(record);
  }
  const size_t payload = kTag.size() + text.size();
  std::vector<uint8_t> out;
  out.reserve(jpeg.size() + payload + 4);
  out.insert(out.end(), {0xFF, kSoi, 0xFF, kCom, 0, 0});
  base::Put16(out.data() + 4, uint16_t(payload + 2));
  out.insert(out.end(), kTag.begin(), kTag.end());
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Record Extract(std::span<const uint8_t> jpeg) {
  if (!IsJpeg(jpeg)) throw Error(kErrNotJpeg);
  size_t i = 2;
  while (jpeg.size() - i >= 4) {
    if (jpeg[i] != 0xFF) break;
    const uint8_t marker = jpeg[i + 1];
    if (marker == 0xFF) {  // a fill byte before the marker
      ++i;
      continue;
    }
    if (marker == kSos || marker == kEoi) break;
    const size_t len = base::Get16(&jpeg[i + 2]);
    if (len < 2 || len > jpeg.size() - i - 2) break;
    const std::span<const uint8_t> payload = jpeg.subspan(i + 4, len - 2);
    if (marker == kCom && payload.size() >= kTag.size() && std::equal(kTag.begin(), kTag.end(), payload.begin())) {
      const auto* text = reinterpret_cast<const char*>(payload.data()) + kTag.size();
      Record r = FromJson(std::string_view(text, payload.size() - kTag.size()));
      if (r.format != kFormat) throw Error(kErrUnknownFormat);
      return r;
    }
    i += 2 + len;
  }
  throw Error(kErrNoRecord);
}

}  // namespace tavrel::skeleton
