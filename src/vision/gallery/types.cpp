#include "vision/gallery/types.h"

namespace tavrel::gallery {

Thresholds Thresholds::WithDefaults() const {
  Thresholds t = *this;
  if (t.face_match == 0) t.face_match = 0.45f;
  if (t.face_match_max == 0) t.face_match_max = 0.6f;
  if (t.face_match_max < t.face_match) t.face_match_max = t.face_match;
  if (t.face_reject == 0) t.face_reject = 0.3f;
  if (t.duplicate == 0) t.duplicate = 0.95f;
  if (t.sibling_margin == 0) t.sibling_margin = 0.05f;
  return t;
}

}  // namespace tavrel::gallery
