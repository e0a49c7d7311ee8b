// The crop of one person's body from the track's own picture, and the
// nearest-neighbour scaling of crops for thumbnails. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vision/img/rgb.h"
#include "worker/people/person_track.h"

namespace tavrel::worker {

// Event pictures above this many pixels are not decoded (the engine's
// snapshots are at most 1920 wide).
inline constexpr int64_t kMaxBodyPicturePixels = 4096 * 4096;
// Nor files above this many bytes.
inline constexpr size_t kMaxBodyPictureBytes = 16 << 20;
// Each side of the person's box is widened by this share of its extent.
inline constexpr float kBodyMargin = 0.15f;

struct BodyCrop {
  img::RGB crop{};
  int64_t w = 0, h = 0;         // the picture
  std::array<float, 4> rect{};  // left, top, right, bottom of the crop, picture pixels
  std::array<float, 4> box{};   // x0, y0, x1, y1 of the person, picture pixels
};

// An event picture (a stored snapshot name) decoded; none when SnapshotPath
// refuses the name, or the file is a link, not a regular file, too large or
// does not decode.
std::optional<img::RGB> ReadEventPicture(const std::filesystem::path& data_dir, std::string_view snapshot);

// The body of the track on its own picture: the picture's box of the
// person widened by kBodyMargin and clamped to the picture. None without a
// picture or box, for a box that is not finite or has no extent, a file
// that cannot be read (refused by SnapshotPath, a link, not a regular
// file, too large, not decoding) or an empty crop.
std::optional<BodyCrop> CropBody(const std::filesystem::path& data_dir, const PersonTrack& track);

// The image scaled to width (at least 1) by nearest neighbour: output
// height width * h / w (at least 1), pixel (j, i) from (j * w / width,
// i * h / height). The empty image for an empty source or width < 1.
img::RGB ScaleTo(const img::RGB& image, int64_t width);

}  // namespace tavrel::worker
