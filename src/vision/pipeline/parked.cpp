#include "vision/pipeline/parked.h"

#include <algorithm>

namespace tavrel::vision::pipeline {
namespace {

template <typename T>
std::shared_ptr<T> SetOf(std::unordered_map<std::string, std::shared_ptr<T>>& m, const std::string& camera) {
  std::shared_ptr<T>& s = m[camera];
  if (!s) s = std::make_shared<T>();
  return s;
}

}  // namespace

bool ParkedSet::Match(const img::Rect& box) {
  std::lock_guard lock(mu_);
  for (Parked& p : boxes_) {
    if (p.box.IoU(box) >= 0.7f) {
      p.missed_ns = 0;
      return true;
    }
  }
  return false;
}

void ParkedSet::Remember(const img::Rect& box) {
  std::lock_guard lock(mu_);
  for (Parked& p : boxes_) {
    if (p.box.IoU(box) >= 0.7f) {
      p = Parked{box, 0};
      return;
    }
  }
  if (boxes_.size() >= kMax) boxes_.erase(boxes_.begin(), boxes_.end() - (kMax - 1));
  boxes_.push_back(Parked{box, 0});
}

void ParkedSet::Forget(const img::Rect& box) {
  std::lock_guard lock(mu_);
  std::erase_if(boxes_, [&](const Parked& p) { return p.box.IoU(box) >= 0.5f; });
}

void ParkedSet::Look(const std::vector<img::Rect>& boxes, int64_t elapsed_ns) {
  std::lock_guard lock(mu_);
  std::erase_if(boxes_, [&](Parked& p) {
    bool covered = std::any_of(boxes.begin(), boxes.end(), [&](const img::Rect& b) { return p.box.IoU(b) >= 0.5f; });
    p.missed_ns = covered ? 0 : p.missed_ns + elapsed_ns;
    return p.missed_ns >= kForgetNs;
  });
}

size_t ParkedSet::Len() const {
  std::lock_guard lock(mu_);
  return boxes_.size();
}

bool PhantomSet::On(int64_t now_ns, const img::Rect& box) const {
  std::lock_guard lock(mu_);
  return std::any_of(boxes_.begin(), boxes_.end(),
                     [&](const Phantom& p) { return Current(p, now_ns) && p.box.IoU(box) >= 0.5f; });
}

void PhantomSet::Remember(int64_t now_ns, const img::Rect& box) {
  std::lock_guard lock(mu_);
  for (Phantom& p : boxes_) {
    if (p.box.IoU(box) >= 0.7f) {
      p.seen_ns = now_ns;
      return;
    }
  }
  std::erase_if(boxes_, [&](const Phantom& p) { return !Current(p, now_ns); });
  if (boxes_.size() >= kMax) boxes_.erase(boxes_.begin(), boxes_.end() - (kMax - 1));
  boxes_.push_back(Phantom{box, now_ns});
}

size_t PhantomSet::Len() const {
  std::lock_guard lock(mu_);
  return boxes_.size();
}

std::shared_ptr<ParkedSet> SettleSets::ParkedFor(const std::string& camera) {
  std::lock_guard lock(mu_);
  return SetOf(parked_, camera);
}

std::shared_ptr<PhantomSet> SettleSets::PhantomsFor(const std::string& camera) {
  std::lock_guard lock(mu_);
  return SetOf(phantoms_, camera);
}

bool Shifted(const img::Rect& a, const img::Rect& b) {
  const float e = 0.1f * a.W();
  const float l = b.x0 - a.x0, r = b.x1 - a.x1, t = b.y0 - a.y0, d = b.y1 - a.y1;
  if ((l > e && r > e) || (l < -e && r < -e) || (t > e && d > e) || (t < -e && d < -e)) return true;
  const float area = a.Area();
  if (area <= 0) return b.Area() > 0;
  const float ratio = b.Area() / area;
  return ratio > 2 || ratio < 0.5f;
}

}  // namespace tavrel::vision::pipeline
