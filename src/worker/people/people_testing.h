// Test helpers of the people of an event: person track rows with their
// pictures and paths as the engine leaves them, and tags.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/pictures.h"
#include "store/review.h"
#include "store/track_labels.h"
#include "store/training.h"
#include "vision/img/jpeg_encode.h"
#include "worker/events/event_faces_testing.h"

namespace tavrel::worker::testing {

// A picture whose pixels tell where they are: R = x, G = y (mod 256).
inline img::RGB GradientPicture(int64_t w, int64_t h) {
  img::RGB pic = img::RGB::Black(w, h);
  auto p = pic.mutable_pix();
  for (int64_t i = 0; i < w * h; ++i) {
    p[size_t(3 * i)] = uint8_t(i % w);
    p[size_t(3 * i + 1)] = uint8_t(i / w);
    p[size_t(3 * i + 2)] = 128;
  }
  return pic;
}

// Sets the modification time of a file under the data directory.
inline void SetMTime(const std::filesystem::path& file, int64_t at_ms) {
  const struct timespec at { at_ms / 1000, (at_ms % 1000) * 1'000'000 };
  const struct timespec times[2] = {at, at};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

struct PersonRow {
  uint64_t n = 1;
  std::string kind = "person_unknown";
  std::string did = "cam1";
  int64_t start_ms = 1'700'000'000'000;
  int64_t end_ms = 1'700'000'010'000;
  bool open = false;
  std::string person_id{};
  float confidence = 0;
  std::string identity{};
  int64_t picture_w = 0, picture_h = 0;  // 0: no picture file
  std::optional<int64_t> picture_ms{};   // its modification time
  uint64_t merged_into = 0;
};

// Writes the row with its picture (a gradient JPEG) when asked.
inline store::Event PutPerson(store::Store& s, const std::filesystem::path& data_dir, const PersonRow& p) {
  store::Event e;
  e.id = EventID(p.n);
  e.kind = p.kind;
  e.did = p.did;
  e.start_ms = p.start_ms;
  e.end_ms = p.end_ms;
  e.open = p.open;
  e.track_id = p.n + 100;
  e.person_id = p.person_id;
  e.confidence = p.confidence;
  e.identity = p.identity;
  e.snapshot = analysis::SnapshotName(e);
  store::PutEvent(s, e);
  if (p.merged_into != 0) store::SetMerged(s, e.id, EventID(p.merged_into));
  if (p.picture_w > 0) {
    analysis::WritePrivate(data_dir, e.snapshot, *img::EncodeJpeg(GradientPicture(p.picture_w, p.picture_h), 90));
    if (p.picture_ms) SetMTime(data_dir / e.snapshot, *p.picture_ms);
  }
  return e;
}

// One stored point: offset from the path's start and the box corners.
struct Point {
  int64_t t = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

inline void PutPath(store::Store& s, uint64_t n, int64_t start_ms, const std::vector<Point>& points) {
  std::string text = "[";
  for (const auto& p : points) {
    if (text.size() > 1) text += ",";
    text += "[" + std::to_string(p.t) + ",0,0," + std::to_string(p.x0) + "," + std::to_string(p.y0) + "," +
            std::to_string(p.x1) + "," + std::to_string(p.y1) + "]";
  }
  text += "]";
  store::PutTrackPath(s, {.event_id = EventID(n),
                          .did = "cam1",
                          .track_id = n + 100,
                          .kind = "person_unknown",
                          .person_id = "",
                          .points = text,
                          .start_ms = start_ms,
                          .updated_ms = start_ms});
}

inline void PutTag(store::Store& s, uint64_t n, uint64_t displayed, const std::string& verdict,
                   const std::string& person_id = "", int64_t at_ms = 1'700'000'100'000) {
  store::PutTrackLabel(s, {.track_id = EventID(n),
                           .event_id = EventID(displayed),
                           .did = "cam1",
                           .track = n + 100,
                           .verdict = verdict,
                           .person_id = person_id,
                           .by_device = "owner",
                           .at_ms = at_ms});
}

}  // namespace tavrel::worker::testing
