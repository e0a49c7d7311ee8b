#include "vision/xcam/decide.h"

#include <algorithm>

#include "base/json.h"
#include "vision/xcam/json_fields.h"

namespace tavrel::xcam {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

// The share of the tracks of a day gallery the scorer must take for the
// person's latest one.
constexpr double kSamePerson = 0.5;

// Handoff is surer than appearance alone, body build alone less sure.
constexpr float kHandoffBonus = 0.05f;
constexpr float kBodyPenalty = 0.05f;

// Keeps the anchor (the latest end) and the tracks the scorer takes for
// its person, in order of end.
void KeepConsistent(std::vector<size_t>& list, const Scorer& scorer, const Pool& pool, const EmbOf& emb,
                    const SameAt& same) {
  std::stable_sort(list.begin(), list.end(),
                   [&](size_t a, size_t b) { return pool.rows[a].end_ns < pool.rows[b].end_ns; });
  size_t anchor = list.back();
  std::vector<size_t> kept{anchor};
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    const double p = same ? same(list[i], anchor) : scorer.Prob(emb(list[i]), emb(anchor));
    if (p >= kSamePerson) kept.push_back(list[i]);
  }
  list = std::move(kept);
}

}  // namespace

json::OrderedJson DecisionJson(const Decision& d) {
  const char* r = "decision";
  json::OrderedJson o = json::OrderedJson::object();
  if (!d.person.empty()) o["person"] = d.person;
  if (!d.by.empty()) o["by"] = d.by;
  o["score"] = DoubleJson(d.score, r, "score");
  o["second"] = DoubleJson(d.second, r, "second");
  o["confidence"] = FloatJson(d.confidence, r, "confidence");
  if (!d.from.empty()) o["from"] = d.from;
  if (!d.hint.empty()) o["hint"] = d.hint;
  if (!d.hint_by.empty()) o["hint_by"] = d.hint_by;
  if (d.hint_score != 0) o["hint_score"] = DoubleJson(d.hint_score, r, "hint_score");
  return o;
}

Pool::Row Pool::RowOf(const Track& t, int64_t day) {
  auto code = [&](const std::string& name) {
    auto [it, added] = codes_.try_emplace(name, int32_t(names_.size()));
    if (added) names_.push_back(name);
    return it->second;
  };
  return {t.start_ns,     t.end_ns,  day, std::hash<std::string>{}(t.id), t.person.empty() ? -1 : code(t.person),
          code(t.camera), t.enrolled};
}

void Pool::Add(const Track* t, int64_t day) {
  Row r = RowOf(*t, day);
  tracks.push_back(t);
  rows.push_back(r);
}

void Pool::Set(size_t index, const Track* t, int64_t day) {
  rows[index] = RowOf(*t, day);
  tracks[index] = t;
}

void Pool::MoveLastTo(size_t index) {
  tracks[index] = tracks.back();
  rows[index] = rows.back();
  tracks.pop_back();
  rows.pop_back();
}

void Pool::Clear() {
  tracks.clear();
  rows.clear();
  codes_.clear();
  names_.clear();
}

int32_t Pool::CodeOf(const std::string& name) const {
  auto it = codes_.find(name);
  return it == codes_.end() ? -1 : it->second;
}

Gallery GalleryOf(std::string_view kind, const Scorer& scorer, const Track& t, int64_t t_day, const Pool& pool,
                  const EmbOf& emb, const SameAt& same) {
  bool body = kind == "body";
  int32_t t_camera = pool.CodeOf(t.camera);
  size_t t_id = std::hash<std::string>{}(t.id);
  std::vector<std::vector<size_t>> lists(pool.Codes());
  std::vector<char> near(pool.Codes());
  for (size_t i = 0; i < pool.rows.size(); ++i) {
    const Pool::Row& x = pool.rows[i];
    if (x.person < 0 || pool.tracks[i] == &t || (x.id_hash == t_id && pool.tracks[i]->id == t.id)) continue;
    // Seen elsewhere while t ran. Both bounds move by +1 s: a track that
    // ends within a second of t's start does not count as overlapping, one
    // that starts within a second after t's end still does.
    if (!x.enrolled && x.camera != t_camera && x.start_ns < t.end_ns + kSecondNs && x.end_ns > t.start_ns + kSecondNs)
      near[x.person] = 1;
    if (x.start_ns < t.start_ns && (body || x.day == t_day)) lists[x.person].push_back(i);
  }
  Gallery g;
  for (size_t code = 0; code < lists.size(); ++code) {
    if (near[code]) g.near.insert(pool.NameOf(int32_t(code)));
    if (lists[code].empty()) continue;
    std::vector<size_t>& list = g.people[pool.NameOf(int32_t(code))] = std::move(lists[code]);
    if (!body) KeepConsistent(list, scorer, pool, emb, same);
  }
  return g;
}

ProbsAt ProbsOf(const Scorer& scorer, const Emb& q, const EmbOf& emb) {
  return [&scorer, &q, &emb](std::span<const size_t> indices, std::span<double> out) {
    for (size_t i = 0; i < indices.size(); ++i) out[i] = scorer.Prob(q, emb(indices[i]));
  };
}

std::vector<PersonScore> ScorePeople(const Gallery& g, const Pool& pool, const ProbsAt& probs) {
  std::vector<PersonScore> out;
  out.reserve(g.people.size());
  std::vector<double> values;
  for (const auto& [person, list] : g.people) {
    if (g.near.contains(person)) continue;
    PersonScore s{person, -1, ""};
    const std::string* camera = nullptr;
    values.resize(list.size());
    probs(list, values);
    for (size_t k = 0; k < list.size(); ++k) {
      size_t i = list[k];
      double v = values[k];
      if (v > s.score) {
        s.score = v;
        camera = &pool.tracks[i]->camera;
      }
    }
    if (camera != nullptr) s.camera = *camera;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const PersonScore& a, const PersonScore& b) {
    return a.score != b.score ? a.score > b.score : a.person < b.person;
  });
  return out;
}

NamedBy Name(const OperatingPoint& op, double top, double second, bool candidate) {
  double lead = top - second;
  if (candidate && top >= op.handoff && lead >= op.handoff_margin) return NamedBy::kHandoff;
  if (top >= op.appearance && lead >= op.app_margin) return NamedBy::kAppearance;
  return NamedBy::kNobody;
}

double SecondOf(std::span<const PersonScore> scores) { return scores.size() < 2 ? 0 : std::max(scores[1].score, 0.0); }

float Confidence(double score, double threshold) {
  if (threshold >= 1) return 0.2f;
  double r = std::clamp((score - threshold) / (1 - threshold), 0.0, 1.0);
  return float(0.2 + 0.25 * r);
}

Decision Apply(const OperatingPoint& op, std::span<const PersonScore> scores, std::span<const Candidate> candidates) {
  if (!op.ready || scores.empty()) return {};
  const PersonScore& top = scores[0];
  Decision d;
  d.score = top.score;
  d.second = SecondOf(scores);
  const Candidate* from = nullptr;
  for (const Candidate& c : candidates)
    if (c.person == top.person) from = &c;
  switch (Name(op, d.score, d.second, from != nullptr)) {
    case NamedBy::kHandoff:
      d.person = top.person;
      d.by = "handoff";
      d.from = from->from;
      d.confidence = Confidence(d.score, op.handoff) + kHandoffBonus;
      break;
    case NamedBy::kAppearance:
      d.person = top.person;
      d.by = "appearance";
      d.confidence = Confidence(d.score, op.appearance);
      break;
    case NamedBy::kNobody: break;
  }
  return d;
}

Decision ApplyBody(const OperatingPoint& op, const OperatingPoint& hint, std::span<const PersonScore> scores) {
  if (scores.empty()) return {};
  const PersonScore& top = scores[0];
  Decision d;
  d.score = top.score;
  d.second = SecondOf(scores);
  if (op.ready && Name(op, d.score, d.second, false) == NamedBy::kAppearance) {
    d.person = top.person;
    d.by = "body";
    d.confidence = Confidence(d.score, op.appearance) - kBodyPenalty;
  } else if (hint.ready && Name(hint, d.score, d.second, false) == NamedBy::kAppearance) {
    d.hint = top.person;
    d.hint_by = "body";
    d.hint_score = d.score;
  }
  return d;
}

}  // namespace tavrel::xcam
