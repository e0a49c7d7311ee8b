// Validation of a model kind on held-out days, and the operating point
// (thresholds) that names the most tracks while the wrong names stay within
// a limit.
//
// Each day that has labelled tracks is held out in turn: a scorer is
// trained on the other days (and the enrolled looks), the day's labelled
// tracks are named as the resolver would name them, and the answers go to
// ChooseOperatingPoint. Deterministic; runs in the caller's thread (the look
// service's training task) and touches no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/zone.h"
#include "vision/xcam/decide.h"
#include "vision/xcam/status.h"
#include "vision/xcam/train.h"

namespace tavrel::xcam {

// The wrong-name limit of a model's operating point, and the looser one of
// the body model's hint point.
inline constexpr double kMaxFAR = 0.005;
inline constexpr double kHintMaxFAR = 0.05;

// Zero or empty settings take the defaults shown.
struct ValidateOptions {
  std::string kind = "day";       // "day" or "body": the kind trained and how galleries are formed
  std::optional<base::Zone> loc;  // zone of the tracks' local days; none: the machine's
  int64_t min_queries = 0;        // queries a ready point needs; 0: kMinQueries
  double max_far = 0;             // wrong names allowed, as a share of the queries; 0: kMaxFAR
  // Makes the scorer of a held-out day from its training tracks in place of
  // Train; throws tavrel::Error when it cannot.
  std::function<std::unique_ptr<Scorer>(std::span<const Track>)> fit;
  bool no_graph = false;  // no transition graph, hence no handoff
  TrainOptions training;  // for Train; its kind and loc are replaced by the ones above
};

// One held-out track named as new.
struct Query {
  std::string id;
  std::string truth;  // its person; empty for a stranger's track
  std::string camera;
  std::string day;                  // the held-out day, "YYYY-MM-DD"
  std::string view;                 // the main view of its descriptor
  std::vector<PersonScore> scores;  // best first
  std::vector<Candidate> cands;     // handoff candidates; none without a graph
  // The true person has a gallery track and was not seen elsewhere at the
  // same time: a correct name was possible.
  bool eligible = false;
  std::string truth_cam;  // camera of the true person's best track; empty when not eligible
};

struct Validation {
  OperatingPoint point;
  std::vector<Query> queries;  // day by day, in track order
};

// Holds out each day with tracks that are named or marked strangers (and
// are no enrolled looks), in ascending order; a day whose scorer cannot be
// made gives no queries. Never fails.
//
// A second limit over the same tracks is ChooseOperatingPoint over the
// returned queries with that limit: the same point Validate would give, at
// none of the cost (the body model's two points are made so).
Validation Validate(std::span<const Track> tracks, const ValidateOptions& options);

// Whether validation of these options names by handoff: day kind with the
// graph.
bool HandoffOn(const ValidateOptions& options);

struct DaySelection {
  std::shared_ptr<const Model> model;  // learned, or raw ("raw" set); none with an error
  OperatingPoint point;                // also the model's op
  std::vector<Query> queries;
  std::optional<Error> error;  // training failed and the raw model found no query either
};

// Trains the day model on all tracks and keeps it, or the raw model when
// that names more correctly without naming fewer wrongly (or when training
// fails and the raw model has queries), with its point and queries.
DaySelection SelectDay(std::span<const Track> tracks, const ValidateOptions& options);

// SelectDay's choice: the raw point has more correct names than the
// learned one and no more wrong ones.
bool PrefersRaw(const OperatingPoint& learned, const OperatingPoint& raw);

// The thresholds that name the most queries correctly with at most
// floor(max_far x queries) wrong: the lowest appearance threshold and
// margin among the distinct top scores, then (with handoff) the lowest
// handoff pair below it; with the figures of that point. Not ready with
// fewer than min_queries queries or without a correct name, saying why.
OperatingPoint ChooseOperatingPoint(std::span<const Query> queries, int64_t min_queries, bool handoff, double max_far);

enum class Outcome { kNobody, kCorrect, kWrong };

// The query named with the point (taken as ready); without handoff, by
// appearance only.
Outcome OutcomeOf(const OperatingPoint& point, bool handoff, const Query& q);

// One entry of a breakdown.
struct Counts {
  int64_t queries = 0;
  int64_t eligible = 0;
  int64_t correct = 0;
  int64_t wrong = 0;
  int64_t by_handoff = 0;  // named by handoff
};

// The queries' outcomes counted under "all", "pair:<a>|<b>" (the query's
// camera and the true person's, or for a wrong or ineligible query the top
// person's; in byte order), "view:<view>" and "camera:<camera>".
std::map<std::string, Counts> Breakdown(std::span<const Query> queries, const OperatingPoint& point, bool handoff);

// Puts a breakdown into the status: its pairs and views (keys without
// their prefix, sorted) and the queries, recall and wrong names of each
// camera (added in camera order when missing); "all" and empty keys are
// not shown.
void ApplyBreakdown(const std::map<std::string, Counts>& breakdown, Status& status);

// The exact (Clopper-Pearson) one-sided upper bound of a binomial
// proportion at level 1 - alpha, by 60 bisection steps; 1 when
// wrong >= trials.
double BinomUpper(int64_t wrong, int64_t trials, double alpha);
// P(X <= k) for X binomial over n trials of probability p.
double BinomCDF(int64_t k, int64_t n, double p);

}  // namespace tavrel::xcam
