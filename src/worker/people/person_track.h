// The people of an event as the sheet, the tags and the frame harvest see
// them: one person track per event row of a person kind, with where the
// person stood, whom recognition took them for and what the user said.
// Values only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/events.h"
#include "worker/events/event_faces.h"

namespace tavrel::worker {

// Left, top, width and height as fractions of the picture's width and height.
struct NormBox {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const NormBox&) const = default;
};

// One point of a track's path: where the person's box was at t_ms.
struct PathSample {
  int64_t t_ms = 0;
  NormBox box{};
};

// A picture of an event row and the person's box on it.
struct PictureRef {
  std::string url{};
  std::string event_id{};  // the row whose snapshot it is
  int64_t ts_ms = 0;
  int64_t width = 0;  // 0 when the file could not be read
  int64_t height = 0;
  std::optional<NormBox> box{};
};

struct IdentityOut {
  std::string state{};      // known, unknown, unsure, not_a_person
  std::string person_id{};  // empty: absent
  std::string name{};       // empty: absent
  std::string by{};         // empty: absent
  double confidence = 0;
};

struct TagOut {
  std::string verdict{};
  std::string person_id{};  // empty: absent
  std::string by_device{};
  int64_t at_ms = 0;
  bool correction = false;
  std::vector<std::string> sample_ids{};
  std::vector<std::string> frame_ids{};
  bool samples_pending = false;
};

struct PersonTrack {
  std::string track_id{};  // the row id
  uint64_t track = 0;      // the tracker's id on the camera
  std::string did{};
  int64_t start_ms = 0;
  int64_t end_ms = 0;                   // never before start_ms
  std::optional<NormBox> box{};         // on the sheet's shared picture
  std::optional<PictureRef> picture{};  // the row's own snapshot
  std::optional<FaceItem> face{};
  std::string body_url{};  // empty: absent
  IdentityOut identity{};
  IdentityOut recognised{};
  std::optional<TagOut> tag{};
  // Not in the reply.
  store::Event row{};
  std::vector<PathSample> path{};  // in time order
};

}  // namespace tavrel::worker
