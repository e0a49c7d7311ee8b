// Naming a new, unnamed track from named tracks: each person's gallery of
// earlier tracks, the person scores and the rule that names the best person
// by appearance, by handoff through the transition graph, or by body build.
//
// The resolver applies these to a live track; validation replays them on
// held-out days, so both name by the same code. Pure functions of their
// arguments (the embedding callback may fill the caller's cache); any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_fwd.h"
#include "vision/xcam/graph.h"
#include "vision/xcam/model.h"

namespace tavrel::xcam {

// The answer for one track. All zero: nothing could be decided.
struct Decision {
  std::string person{};   // the person named; empty when nobody is
  std::string by{};       // "appearance", "handoff" or "body"; empty when nobody is named
  double score = 0;       // the best person's score
  double second = 0;      // the runner-up's score, never below 0; 0 without one
  float confidence = 0;   // 0.2 to 0.45 by appearance, 0.25 to 0.5 by handoff, 0.15 to 0.4 by body
  std::string from{};     // by handoff: the camera the person came from
  std::string hint{};     // nobody named: the person the body model's hint point proposes
  std::string hint_by{};  // "body" with a hint
  double hint_score = 0;
};

// {"person", "by", "score", "second", "confidence", "from", "hint", "hint_by",
// "hint_score"} in this order; empty texts and a zero hint score left out.
json::OrderedJson DecisionJson(const Decision& d);

// One person's best score against the new track.
struct PersonScore {
  std::string person;
  double score = 0;
  std::string camera;  // camera of the person's best-scoring track
};

// The tracks a decision draws on, each with its local day number
// (Track::DayNumber in the household's zone), and what a gallery reads of
// each in one array: galleries walk every track, and reading the tracks
// themselves costs most of the walk. The tracks outlive the pool; an entry
// changes only through the methods below.
struct Pool {
  struct Row {
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    int64_t day = 0;
    size_t id_hash = 0;
    int32_t person = -1;  // code; -1 none
    int32_t camera = -1;  // code
    bool enrolled = false;
  };
  std::vector<const Track*> tracks;
  std::vector<Row> rows;  // by the same index

  // Appends t, or makes it the entry at index, reading its values now.
  void Add(const Track* t, int64_t day);
  void Set(size_t index, const Track* t, int64_t day);
  // Moves the last entry to index and drops the last.
  void MoveLastTo(size_t index);
  void Clear();
  // The code of a person or camera id; -1 when no entry had it.
  int32_t CodeOf(const std::string& name) const;
  const std::string& NameOf(int32_t code) const { return names_[code]; }
  size_t Codes() const { return names_.size(); }

 private:
  Row RowOf(const Track& t, int64_t day);

  // People and cameras of every entry made since the last Clear.
  std::unordered_map<std::string, int32_t> codes_;
  std::vector<std::string> names_;
};

// The embedding of the pool's track at an index under the scorer in use;
// the reference stays valid while the pool is in use.
using EmbOf = std::function<const Emb&(size_t index)>;

struct Gallery {
  // Person id to indices into the pool of the person's tracks to compare.
  std::unordered_map<std::string, std::vector<size_t>> people;
  // People seen on another camera while the new track ran: never proposed.
  std::unordered_set<std::string> near;
};

// The gallery of new track t (of local day t_day) from the named tracks of
// the pool that started before it: every held day for kind "body", t's day
// only for any other kind, where each person keeps the track with the
// latest end and those the scorer takes for the same person (Prob >= 0.5).
// Tracks with t's id are left out.
//
// same, when given, stands in for scorer.Prob of the pool's tracks at two
// indices (the second the anchor): for a caller that keeps those between
// galleries, as they do not depend on t.
using SameAt = std::function<double(size_t index, size_t anchor)>;
Gallery GalleryOf(std::string_view kind, const Scorer& scorer, const Track& t, int64_t t_day, const Pool& pool,
                  const EmbOf& emb, const SameAt& same = {});

// The new track's scores against the pool's tracks at indices, out[i] for
// indices[i] (out as long): the scorer's Prob(q, track) for each.
using ProbsAt = std::function<void(std::span<const size_t> indices, std::span<double> out)>;

// Each gallery person not in near with the best score over its tracks (-1
// and no camera when none gives a number), best first, equal scores by
// person id.
std::vector<PersonScore> ScorePeople(const Gallery& g, const Pool& pool, const ProbsAt& probs);

// ProbsAt one by one through scorer.Prob(q, emb(index)).
ProbsAt ProbsOf(const Scorer& scorer, const Emb& q, const EmbOf& emb);

// How the naming rule names the top person; Nobody when it does not.
enum class NamedBy { kNobody, kAppearance, kHandoff };

// The naming rule on a query's figures with op taken as ready: by handoff
// when the top person is a handoff candidate, top >= op.handoff and
// top - second >= op.handoff_margin; else by appearance when
// top >= op.appearance and top - second >= op.app_margin. second is the
// runner-up's score clamped to 0 (0 without one); NaN never passes.
NamedBy Name(const OperatingPoint& op, double top, double second, bool candidate);

// The runner-up's score as the rule takes it: at least 0, 0 without one.
double SecondOf(std::span<const PersonScore> scores);

// The day model's decision: nothing when op is not ready or there are no
// scores; else the scores and, as Name decides, the top person by handoff
// (From of the last candidate naming them) or by appearance.
Decision Apply(const OperatingPoint& op, std::span<const PersonScore> scores, std::span<const Candidate> candidates);

// The body model's decision: the top person by "body" when op is ready and
// passes, else a hint when the hint point is ready and passes; with scores,
// the scores are reported either way.
Decision ApplyBody(const OperatingPoint& op, const OperatingPoint& hint, std::span<const PersonScore> scores);

// 0.2 + 0.25 x how far score lies from threshold towards 1 (clamped to
// 0..1), in single precision; 0.2 for a threshold of 1 or more.
float Confidence(double score, double threshold);

}  // namespace tavrel::xcam
