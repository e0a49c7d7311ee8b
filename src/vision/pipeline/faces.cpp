#include "vision/pipeline/faces.h"

#include <algorithm>
#include <limits>

#include "vision/face/quality.h"

namespace tavrel::vision::pipeline {
namespace {

img::Rect Union(const img::Rect& a, const img::Rect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

}  // namespace

double AreaOf(const img::Rect& r) {
  if (!(r.x0 < r.x1) || !(r.y0 < r.y1)) return 0;
  return (double(r.x1) - r.x0) * (double(r.y1) - r.y0);
}

bool Touching(const img::Rect& a, const img::Rect& b) {
  double i = AreaOf(a.Intersect(b));
  if (i <= 0) return false;
  double aa = AreaOf(a), ab = AreaOf(b);
  double u = aa + ab - i;
  if (u > 0 && i / u >= 0.2) return true;
  double s = std::min(aa, ab);
  return s > 0 && i / s >= 0.45;
}

double HeadDist(const img::Rect& box, double x, double y) {
  double hx = (double(box.x0) + box.x1) / 2, hy = box.y0 + 0.12 * (double(box.y1) - box.y0);
  double dx = x - hx, dy = y - hy;
  return dx * dx + 0.25 * dy * dy;
}

bool Inside(const img::Rect& r, double x, double y) { return r.x0 <= x && x < r.x1 && r.y0 <= y && y < r.y1; }

std::optional<uint64_t> AssignFace(const BoxMap& boxes, double x, double y) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double best = kInf, second = kInf;
  uint64_t best_id = 0;
  const img::Rect* best_box = nullptr;
  for (const auto& [id, box] : boxes) {
    double d = HeadDist(box, x, y);
    if (!best_box || d < best || (d == best && id < best_id)) {
      if (best_box) second = best;
      best = d;
      best_id = id;
      best_box = &box;
    } else if (d < second) {
      second = d;
    }
  }
  if (!best_box || !(best < kInf)) return std::nullopt;
  if (!Inside(face::HeadRegion(*best_box), x, y)) return std::nullopt;
  if (boxes.size() > 1 && !(second >= 2.25 * best)) return std::nullopt;
  return best_id;
}

Box NormBox(const img::Rect& px, int64_t w, int64_t h) {
  float fw = float(w), fh = float(h);
  return Box{px.x0 / fw, px.y0 / fh, px.x1 / fw, px.y1 / fh};
}

Identity IdentityOf(const identify::Result& r) {
  Identity id;
  id.kind = identify::String(r.kind);
  id.person_id = r.person_id;
  id.groups = r.groups;
  id.confidence = r.confidence;
  id.masked = r.masked;
  id.by = r.by;
  id.face = r.face;
  id.faces = r.faces;
  return id;
}

bool OrderDue(const FaceDue& a, const FaceDue& b) {
  bool a_new = a.last_face_ns == 0, b_new = b.last_face_ns == 0;
  if (a_new != b_new) return a_new;
  if (a.recheck != b.recheck) return a.recheck;
  if (a.last_face_ns == b.last_face_ns) {
    float ha = a.box.H(), hb = b.box.H();
    if (ha != hb) return ha > hb;
    return a.id < b.id;
  }
  return a.last_face_ns < b.last_face_ns;
}

std::vector<FaceGroup> GroupDue(const std::vector<FaceDue>& due) {
  std::vector<FaceGroup> groups;
  for (int i = 0; i < int(due.size()); ++i) {
    const img::Rect& c = due[i].crop;
    double b = AreaOf(c);
    bool joined = false;
    for (FaceGroup& g : groups) {
      double a = AreaOf(g.crop);
      double s = std::min(a, b);
      if (!(s > 0) || std::max(a, b) > 3 * s) continue;
      if (AreaOf(g.crop.Intersect(c)) < 0.25 * s) continue;
      img::Rect u = Union(g.crop, c);
      if (AreaOf(u) > 1.3 * (a + b)) continue;
      g.crop = u;
      g.members.push_back(i);
      joined = true;
      break;
    }
    if (!joined) groups.push_back(FaceGroup{c, {i}});
  }
  return groups;
}

}  // namespace tavrel::vision::pipeline
