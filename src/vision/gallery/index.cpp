#include "vision/gallery/index.h"

#include "vision/gallery/cosine/cosine.h"

namespace tavrel::gallery {

void VectorSet::Add(std::span<const float> v) {
  data_.insert(data_.end(), v.begin(), v.end());
  starts_.push_back(data_.size());
  norms_.push_back(SquaredNorm(v));
}

float VectorSet::Best(std::span<const float> v, double v_norm2) const {
  float best = -1;
  for (size_t i = 0; i < size(); ++i) {
    std::span<const float> p = (*this)[i];
    // Another length (a vector of another model) is no match, as Cosine.
    float c = p.size() == v.size() && !v.empty() ? CosineOf(Dot(v, p), v_norm2, norms_[i]) : 0.f;
    if (c > best) best = c;
  }
  return best;
}

const VectorSet* IndexPerson::Face(const std::string& variant) const {
  auto it = face.find(variant);
  return it == face.end() || it->second.empty() ? nullptr : &it->second;
}

BodyMatch Index::MatchBody(const std::string& origin, std::span<const float> v, int64_t now_ms) const {
  BodyMatch m;
  for (const IndexPerson& p : people) {
    float score = -1;
    bool any = false;
    for (const BodySample& b : p.body) {
      if (b.origin != origin || b.expires_at <= now_ms) continue;
      float c = Cosine(b.vector, v);
      if (!any || c > score) score = c;
      any = true;
    }
    if (!any) continue;
    if (score > m.best_score) {
      m.second = std::move(m.best);
      m.second_score = m.best_score;
      m.best = p.id;
      m.best_score = score;
    } else if (score > m.second_score) {
      m.second = p.id;
      m.second_score = score;
    }
  }
  return m;
}

}  // namespace tavrel::gallery
