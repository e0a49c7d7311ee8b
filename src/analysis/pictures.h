// Event pictures: the snapshot of an event row (a JPEG of the scene) and,
// for a person, a face crop beside it, under the data directory:
//
//   events/YYYY/MM/DD/<event id>.jpg        the snapshot (the row's `snapshot`)
//   events/YYYY/MM/DD/<event id>.face.jpg   its face crop (never stored)
//
// with the UTC date of the event's start. Directories are 0700, files 0600,
// each written to "<name>.tmp" and renamed over the name, so a reader never
// sees half a picture.
//
// Threads: the functions hold no state; one writer per event file (the
// engine writes an event's pictures on its observing task). Readers may run
// on any task. Nothing here throws except WritePrivate.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/events.h"
#include "vision/img/nv12.h"
#include "vision/img/rgb.h"

namespace tavrel::vision::pipeline {
struct Observation;
}

namespace tavrel::analysis {

inline constexpr int kSnapshotHdQuality = 82;      // a snapshot from the HD frame
inline constexpr int kSnapshotSdQuality = 80;      // a snapshot from the SD frame
inline constexpr int kFaceQuality = 90;            // a face crop
inline constexpr int64_t kSnapshotMaxSide = 1920;  // HD snapshots are scaled down to this

// The row's snapshot path: "events/YYYY/MM/DD/<id>.jpg" by the UTC date of
// its start (a start before 1970 or after 9999 counts as the nearer end).
std::string SnapshotName(const store::Event& row);

// The stored path of a picture as a file under data_dir; none when it is
// refused: empty, absolute, holding "..", NUL or a backslash, or not
// beginning with "events/" (exactly). Whether the file exists is not looked
// at. Every reader and writer of event pictures goes through this.
std::optional<std::filesystem::path> SnapshotPath(const std::filesystem::path& data_dir, std::string_view relative);
// Whether SnapshotPath takes the stored path, without making the path.
bool SnapshotPathAllowed(std::string_view relative);
// "X.jpg" -> "X.face.jpg"; a name without ".jpg" gets ".face.jpg" appended.
std::string FacePathOf(std::string_view snapshot);
// "X.jpg" -> "X_<size>.jpg": the cached thumbnail of that size.
std::string ThumbPathOf(std::string_view snapshot, std::string_view size);

// The snapshot JPEG of a frame: the HD frame when it is at least 2x2 with
// complete planes, scaled so that its longer side is at most 1920, at
// quality 82; else the SD frame when it is at least 1x1, at quality 80.
// None when neither fits or encoding fails.
std::optional<base::Bytes> EncodeSnapshot(const img::RGB* sd, const img::NV12* hd);

// Takes or replaces the row's snapshot from the observation's frames (either
// may be null) and sets row.snapshot to its name (row.snapshot, or
// SnapshotName when empty). A failed write logs "event snapshot not
// written". Without a written picture (no usable frame, encoding or
// writing failed) the row keeps its path only when a picture of that name
// is already on disk.
void Snapshot(const std::filesystem::path& data_dir, store::Event& row, const img::RGB* sd, const img::NV12* hd);

// Writes the observation's face crop beside the row's snapshot when its
// face quality is strictly above face_q and the row has a snapshot path;
// on success face_q becomes that quality. A failed write logs "event face
// crop not written".
void FaceCrop(const std::filesystem::path& data_dir, const store::Event& row, float& face_q,
              const vision::pipeline::Observation& observation);

// Writes bytes at the relative picture path (accepted by SnapshotPath) under
// data_dir: missing folders 0700, "<path>.tmp" created 0600 without
// following a link, then renamed over the path. Throws tavrel::Error for a
// refused path and for the first failing step.
void WritePrivate(const std::filesystem::path& data_dir, std::string_view relative, std::span<const uint8_t> bytes);

// Removes the snapshot, its face crop and its cached thumbnails; nothing for
// an empty or refused path; a missing file is no error, failures are ignored.
void RemovePictures(const std::filesystem::path& data_dir, std::string_view snapshot);

}  // namespace tavrel::analysis
