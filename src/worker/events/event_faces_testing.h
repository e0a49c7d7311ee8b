// Test helpers of the face routes: event rows of person tracks with a face
// crop beside their picture, as the engine leaves them, and made crops.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "analysis/pictures.h"
#include "base/encoding.h"
#include "store/events.h"
#include "store/review.h"
#include "vision/img/jpeg_encode.h"

namespace tavrel::worker::testing {

// "evt_" and n as 16 hex digits.
inline std::string EventID(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "evt_%016llx", static_cast<unsigned long long>(n));
  return buf;
}
inline std::string FaceID(uint64_t n) { return "fac_" + EventID(n).substr(4); }

// A sharp grey crop (8 x 8 blocks of three levels) made by libturbojpeg;
// `shift` changes its pattern so crops of one event differ.
inline base::Bytes SharpCrop(int shift = 0, int64_t side = 112) {
  base::Bytes pix(size_t(3 * side * side));
  for (int64_t i = 0; i < side * side; ++i) {
    const int64_t x = i % side, y = i / side;
    const uint8_t v = uint8_t(60 + 40 * ((x / 8 + y / 8 + shift) % 3));
    pix[size_t(3 * i)] = pix[size_t(3 * i + 1)] = pix[size_t(3 * i + 2)] = v;
  }
  return *img::EncodeJpeg(*img::RGB::FromPixels(side, side, std::move(pix)), 95);
}

struct Track {
  uint64_t n = 1;  // the row's id number
  std::string did = "cam1";
  int64_t start_ms = 1'700'000'000'000;
  int64_t end_ms = 1'700'000'010'000;
  std::optional<base::Bytes> crop{};  // none: no crop file
  std::optional<int64_t> crop_ms{};   // the crop's modification time
  uint64_t merged_into = 0;           // 0: displayed itself
};

// Writes the row (a person track with a picture path) and its crop.
inline store::Event PutTrack(store::Store& s, const std::filesystem::path& data_dir, const Track& t) {
  store::Event e;
  e.id = EventID(t.n);
  e.kind = "person_unknown";
  e.did = t.did;
  e.start_ms = t.start_ms;
  e.end_ms = t.end_ms;
  e.snapshot = analysis::SnapshotName(e);
  store::PutEvent(s, e);
  if (t.merged_into != 0) store::SetMerged(s, e.id, EventID(t.merged_into));
  if (t.crop) {
    const std::string face = analysis::FacePathOf(e.snapshot);
    analysis::WritePrivate(data_dir, face, *t.crop);
    if (t.crop_ms) {
      const struct timespec at { *t.crop_ms / 1000, (*t.crop_ms % 1000) * 1'000'000 };
      const struct timespec times[2] = {at, at};
      ::utimensat(AT_FDCWD, (data_dir / face).c_str(), times, 0);
    }
  }
  return e;
}

}  // namespace tavrel::worker::testing
