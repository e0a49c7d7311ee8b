#include "vision/pipeline/retrack.h"

#include <algorithm>
#include <cmath>

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kElsewhereNs = 3'000'000'000;

}  // namespace

void FaceBoard::Saw(const std::string& person, const std::string& camera, int64_t t_ns) {
  std::lock_guard lock(mu_);
  for (auto it = at_.begin(); it != at_.end();) {
    std::erase_if(it->second, [&](const auto& kv) { return t_ns - kv.second > kKeepNs; });
    it = it->second.empty() ? at_.erase(it) : std::next(it);
  }
  at_[person][camera] = t_ns;
}

bool FaceBoard::Elsewhere(const std::string& person, const std::string& camera, int64_t now_ns) const {
  std::lock_guard lock(mu_);
  auto it = at_.find(person);
  if (it == at_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const auto& kv) {
    return kv.first != camera && now_ns - kv.second < kElsewhereNs && kv.second - now_ns < kElsewhereNs;
  });
}

size_t FaceBoard::size() const {
  std::lock_guard lock(mu_);
  return at_.size();
}

float RetrackConfidence(float sim) {
  float c = 0.25f + 2 * (sim - 0.85f);
  return std::isnan(c) ? 0.2f : std::max(0.2f, std::min(0.45f, c));
}

const gallery::IndexPerson* FindPerson(const gallery::Index* index, const std::string& id) {
  if (!index || id.empty()) return nullptr;
  for (const gallery::IndexPerson& p : index->people) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

identify::Result InheritedResult(const Inheritance& in, const gallery::Index* index, const identify::Result& d) {
  identify::Result r;
  r.kind = identify::Kind::kKnown;
  r.person_id = in.person;
  if (const gallery::IndexPerson* p = FindPerson(index, in.person)) r.groups = p->groups;
  r.confidence = RetrackConfidence(in.sim);
  r.by = "retrack";
  r.face = d.face;
  r.best = d.best;
  r.second = d.second;
  r.faces = d.faces;
  r.masked_faces = d.masked_faces;
  return r;
}

}  // namespace tavrel::vision::pipeline
