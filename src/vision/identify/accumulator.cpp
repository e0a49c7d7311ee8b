#include "vision/identify/accumulator.h"

#include <algorithm>
#include <cmath>

#include "vision/gallery/cosine/cosine.h"

namespace tavrel::identify {
namespace {

// A candidate's score is the mean of its best few face scores, so one lucky
// face does not decide and one bad face does not spoil.
constexpr size_t kTopScores = 3;
// The masked decision is discounted: a mask hides most of the face.
constexpr float kMaskedConfidence = 0.85f;

float Clamp(float x) {
  if (std::isnan(x)) return 0;
  return std::clamp(x, 0.f, 1.f);
}

bool Finite(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace

const char* String(Kind k) {
  switch (k) {
    case Kind::kKnown: return "person_known";
    case Kind::kUnknown: return "person_unknown";
    case Kind::kAny: return "person_any";
    default: return "pending";
  }
}

Accumulator::Accumulator(const Config& config, int64_t start_ms) : cfg_(config.WithDefaults()), start_ms_(start_ms) {}

void Accumulator::AddFace(FaceObservation face) {
  // A NaN would make every score of the track meaningless.
  if (face.embedding.empty() || !Finite(face.embedding)) return;
  faces_.push_back(std::move(face));
  if (faces_.size() <= size_t(cfg_.max_faces)) return;
  size_t low = 0;
  for (size_t i = 1; i < faces_.size(); ++i) {
    if (faces_[i].quality < faces_[low].quality) low = i;
  }
  faces_.erase(faces_.begin() + low);
}

void Accumulator::AddBody(int64_t at_ms, std::vector<float> vector) {
  if (vector.empty() || !Finite(vector)) return;
  bodies_.emplace_back(at_ms, std::move(vector));
  // As faces: the newest evidence is kept within the same bound.
  if (bodies_.size() > size_t(cfg_.max_faces)) bodies_.erase(bodies_.begin());
}

void Accumulator::SetSupport(const std::string& kind, const std::string& person_id, float score) {
  support_[kind] = Support{person_id, score};
}

void Accumulator::Score(const gallery::Index* index, Result& r) {
  r.faces = int(faces_.size());
  r.masked_faces = int(std::count_if(faces_.begin(), faces_.end(), [](const auto& f) { return f.masked; }));
  candidates_.clear();
  if (index == nullptr) return;
  face_norms_.clear();
  for (const auto& f : faces_) face_norms_.push_back(gallery::SquaredNorm(f.embedding));
  for (const gallery::IndexPerson& p : index->people) {
    const gallery::VectorSet* plain = p.Face("plain");
    if (plain == nullptr) continue;
    const gallery::VectorSet* masked = p.Face(cfg_.masked_variant);
    if (masked == nullptr) masked = plain;
    Candidate c;
    c.person = &p;
    float plain_level = std::max(cfg_.face_match, p.threshold);
    float masked_level = std::max(cfg_.face_match_masked, plain_level - cfg_.face_match + cfg_.face_match_masked);
    scores_.clear();
    for (size_t i = 0; i < faces_.size(); ++i) {
      const FaceObservation& f = faces_[i];
      float s = (f.masked ? masked : plain)->Best(f.embedding, face_norms_[i]);
      if (f.masked) {
        c.best_masked = std::max(c.best_masked, s);
        if (s >= masked_level) ++c.masked_passes;
      } else {
        c.best_plain = std::max(c.best_plain, s);
        if (s >= plain_level) ++c.plain_passes;
      }
      scores_.push_back(s);
    }
    size_t top = std::min(kTopScores, scores_.size());
    std::partial_sort(scores_.begin(), scores_.begin() + top, scores_.end(), std::greater<>());
    double sum = 0;
    for (size_t i = 0; i < top; ++i) sum += scores_[i];
    c.score = top == 0 ? 0.f : float(sum / double(top));
    candidates_.push_back(c);
  }
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (!candidates_.empty()) {
    r.face = candidates_[0].score;
    if (!faces_.empty()) r.best = candidates_[0].person->id;
  }
  if (candidates_.size() >= 2) r.second = candidates_[1].score;
}

Result Accumulator::Decide(const gallery::Index* index, int64_t now_ms) {
  Result r;
  Score(index, r);
  const int64_t age_ms = now_ms - start_ms_;
  const bool has_faces = !faces_.empty();
  const Candidate* best = candidates_.empty() ? nullptr : &candidates_[0];
  float lead = 0;
  if (best != nullptr) {
    float runner = candidates_.size() >= 2 ? candidates_[1].score : -1.f;
    lead = best->score - std::max(runner, 0.f);
  }
  auto known = [&](const gallery::IndexPerson& p, const char* by, bool masked, float confidence) {
    r.kind = Kind::kKnown;
    r.person_id = p.id;
    r.groups = p.groups;
    r.by = by;
    r.masked = masked;
    r.confidence = Clamp(confidence);
    last_ = r;
    return r;
  };

  // Known by face: a clear lead and enough faces past the person's level.
  if (has_faces && best != nullptr && lead >= cfg_.margin) {
    if (best->plain_passes >= cfg_.min_faces) {
      return known(*best->person, "face", false, (best->score - cfg_.face_match) * 2 + 0.5f);
    }
    if (best->plain_passes + best->masked_passes >= cfg_.min_faces_masked && best->masked_passes >= 1) {
      return known(*best->person, "face", true,
                   ((best->score - cfg_.face_match_masked) * 2 + 0.5f) * kMaskedConfidence);
    }
  }

  // A stranger: enough time and faces, and nobody even resembles them.
  bool resembles = false;
  float masked_reject = cfg_.face_reject + cfg_.face_match_masked - cfg_.face_match;
  for (const Candidate& c : candidates_) {
    if (c.best_plain >= cfg_.face_reject || c.best_masked >= masked_reject) resembles = true;
  }
  int stranger_faces = r.masked_faces > 0 ? cfg_.stranger_min_faces_masked : cfg_.stranger_min_faces;
  if (!resembles && age_ms >= cfg_.stranger_min_duration.count() && r.faces >= stranger_faces) {
    ever_stranger_ = true;
    r.kind = Kind::kUnknown;
    r.masked = r.masked_faces > 0;
    r.confidence = Clamp((cfg_.face_reject - std::max(r.face, 0.f)) * 2 + 0.5f);
    last_ = r;
    return r;
  }

  // Known by face and support: close to the level, lifted by other evidence.
  if (has_faces && best != nullptr && lead >= cfg_.margin) {
    bool masked_level = best->plain_passes == 0 && best->best_masked > best->best_plain;
    float level = masked_level ? cfg_.face_match_masked : cfg_.face_match;
    if (best->score >= cfg_.face_reject && best->score < level) {
      float bonus = SupportBonus(index, best->person->id, now_ms);
      r.support = bonus;
      if (bonus > 0 && best->score + bonus >= level && r.faces >= cfg_.min_faces) {
        return known(*best->person, "face+support", best->plain_passes == 0, (best->score + bonus - level) * 2 + 0.4f);
      }
    }
  }

  // Known by appearance: no face, but a body confirmed by a face before.
  if (!has_faces && !ever_stranger_ && index != nullptr && !bodies_.empty()) {
    if (auto body = MedianBody()) {
      gallery::BodyMatch m = index->MatchBody("face_confirmed", *body, now_ms);
      if (!m.best.empty() && m.best_score >= cfg_.body_match &&
          m.best_score - std::max(m.second_score, 0.f) >= cfg_.body_margin) {
        for (const auto& p : index->people) {
          if (p.id != m.best) continue;
          r.appearance = m.best_score;
          return known(p, "appearance", false, m.best_score - cfg_.body_match + 0.3f);
        }
      }
    }
  }

  if (ever_stranger_) {
    r.kind = Kind::kUnknown;
    r.masked = r.masked_faces > 0;
  } else {
    r.kind = age_ms < cfg_.unresolved_after.count() ? Kind::kPending : Kind::kAny;
  }
  last_ = r;
  return r;
}

float Accumulator::SupportBonus(const gallery::Index* index, const std::string& person_id, int64_t now_ms) const {
  const float step = cfg_.bonus_max / 2;
  float bonus = 0;
  if (!bodies_.empty() && index != nullptr) {
    if (auto body = MedianBody()) {
      gallery::BodyMatch m = index->MatchBody("upload", *body, now_ms);
      if (!m.best.empty() && m.best_score >= cfg_.body_support) bonus += m.best == person_id ? step : -step;
    }
  }
  if (cfg_.experimental) {
    for (const auto& [kind, s] : support_) {
      // Skeleton evidence is weaker, so it needs a higher score.
      float need = kind == "skeleton" ? 0.85f : 0.80f;
      if (s.score >= need) bonus += s.person_id == person_id ? step : -step;
    }
  }
  return std::clamp(bonus, -cfg_.bonus_max, cfg_.bonus_max);
}

std::optional<std::vector<float>> Accumulator::MedianBody() const {
  if (bodies_.empty()) return std::nullopt;
  const size_t dim = bodies_[0].second.size();
  std::vector<float> out(dim), column;
  for (size_t k = 0; k < dim; ++k) {
    column.clear();
    for (const auto& [at, v] : bodies_) {
      if (v.size() == dim) column.push_back(v[k]);
    }
    std::sort(column.begin(), column.end());
    out[k] = column[column.size() / 2];
  }
  double n2 = gallery::SquaredNorm(out);
  if (n2 != 0) {
    float inv = float(1 / std::sqrt(n2));
    for (float& x : out) x *= inv;
  }
  return out;
}

}  // namespace tavrel::identify
