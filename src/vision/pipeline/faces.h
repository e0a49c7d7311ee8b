// The geometry of the face stage: which people touch, which head crops are
// due and share one analyser run, and which track a detected face belongs
// to. Pure functions, safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vision/identify/accumulator.h"
#include "vision/img/rect.h"
#include "vision/pipeline/observation.h"

namespace tavrel::vision::pipeline {

struct TrackState;

// Pixel boxes of a frame's tentative and confirmed person tracks.
using BoxMap = std::unordered_map<uint64_t, img::Rect>;

// (x1 - x0) (y1 - y0), or 0 when inverted or empty.
double AreaOf(const img::Rect& r);
// IoU at least 0.2, or at least 0.45 of the smaller box inside the other.
bool Touching(const img::Rect& a, const img::Rect& b);
// dx^2 + 0.25 dy^2 from the box's head point (centre, 12 % down).
double HeadDist(const img::Rect& box, double x, double y);
// The track whose head point is nearest, when the point lies in its head
// region and the runner-up is at least 2.25 times as far (squared).
std::optional<uint64_t> AssignFace(const BoxMap& boxes, double x, double y);
// x0 <= x < x1 and y0 <= y < y1.
bool Inside(const img::Rect& r, double x, double y);

// A pixel box as fractions of a w x h picture.
Box NormBox(const img::Rect& px, int64_t w, int64_t h);
// Decided by faces: "face" or "face+support".
inline bool ByFace(const identify::Result& r) { return r.by == "face" || r.by == "face+support"; }
// The observation's form of a decision.
Identity IdentityOf(const identify::Result& r);

struct FaceDue {
  uint64_t id = 0;
  TrackState* st = nullptr;
  img::Rect box{};   // the track's pixel box
  img::Rect crop{};  // its head region, clipped to the frame
  int64_t last_face_ns = 0;
  bool recheck = false;
};

struct FaceGroup {
  img::Rect crop{};
  std::vector<int> members{};  // indexes into the due list
};

// Never analysed first, then those rechecking, then (equal last runs) the
// taller box and the lower id; otherwise the earlier last run.
bool OrderDue(const FaceDue& a, const FaceDue& b);
// Head crops of similar size that overlap share one group, in due order.
std::vector<FaceGroup> GroupDue(const std::vector<FaceDue>& due);

}  // namespace tavrel::vision::pipeline
