#include "vision/identify/config.h"

namespace tavrel::identify {
namespace {

template <class T>
void Fill(T& field, const T& value) {
  if (field == T{}) field = value;
}

}  // namespace

Config Config::WithDefaults() const {
  using namespace std::chrono_literals;
  Config c = *this;
  Fill(c.face_match, 0.39f);
  Fill(c.face_match_masked, 0.47f);
  Fill(c.face_reject, 0.25f);
  Fill(c.margin, 0.08f);
  Fill(c.min_faces, 2);
  Fill(c.min_faces_masked, 3);
  Fill(c.masked_variant, std::string("masked"));
  Fill(c.body_match, 0.75f);
  Fill(c.body_margin, 0.10f);
  Fill(c.body_support, 0.70f);
  Fill(c.bonus_max, 0.04f);
  Fill(c.stranger_min_duration, std::chrono::milliseconds(2s));
  Fill(c.stranger_min_faces, 3);
  Fill(c.stranger_min_faces_masked, 5);
  Fill(c.unresolved_after, std::chrono::milliseconds(6s));
  Fill(c.max_faces, 16);
  return c;
}

}  // namespace tavrel::identify
