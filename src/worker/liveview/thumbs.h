// Event thumbnails: an event's snapshot (a JPEG under the data directory)
// shrunk to 320 or 640 pixels wide by box averaging, cached beside the
// snapshot and valid while its modification time equals the snapshot's.
//
// Threads: any; renders of one thumbnail may race, each writes its own
// temporary file and renames it whole, so no reader sees a partial file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"

namespace tavrel::worker {

inline constexpr int kThumbSmall = 320;   // size "s"
inline constexpr int kThumbMedium = 640;  // size "m", the default
// The cached sizes, by the name their files carry (analysis::ThumbPathOf).
struct ThumbSize {
  std::string_view name;
  int width = 0;
};
inline constexpr ThumbSize kThumbSizes[] = {{"s", kThumbSmall}, {"m", kThumbMedium}};
inline constexpr int kMaxThumbSource = 8000;  // pixels, either side
inline constexpr int kThumbQuality = 80;

// The thumbnail bytes of source at width: the cache when its modification
// time equals the source's (seconds and nanoseconds), else rendered and
// written to the cache (failures of that write are ignored). Throws for a
// missing or unreadable source or cache, a picture that is not a JPEG or
// is over kMaxThumbSource, and a failed decode or encode; nothing is
// cached then.
base::Bytes Thumb(const std::filesystem::path& source, const std::filesystem::path& cache, int width);

// The JPEG shrunk to width at quality 80, or the same bytes when it is not
// wider. Throws as Thumb for the picture itself.
base::Bytes RenderThumb(const base::Bytes& jpeg, int width);

// A picture of 8-bit RGBA pixels, alpha 255.
struct Rgba {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Planes of a YCbCr picture as the JPEG holds them: chroma sample (x / hf,
// y / vf) belongs to pixel (x, y); no chroma planes for a grey picture.
struct YCbCrPlanes {
  int width = 0, height = 0;
  const uint8_t* y = nullptr;
  int y_stride = 0;
  const uint8_t* cb = nullptr;
  const uint8_t* cr = nullptr;
  int c_stride = 0, c_width = 0, c_height = 0;
  int hf = 1, vf = 1;
};

// Box means of luma and of each pixel's chroma, then JFIF YCbCr to RGB.
Rgba ShrinkYCbCr(const YCbCrPlanes& planes, int width);
// Box means of 16-bit components of 8-bit RGB pixels (3 bytes each).
Rgba ShrinkRgb(const uint8_t* rgb, int src_width, int src_height, int width);

}  // namespace tavrel::worker
