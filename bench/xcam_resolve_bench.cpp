// Naming (on one core) and training (its held-out days on up to 4 threads)
// of look learning, each figure beside its baseline in the same run:
// - Resolver::Decide with 500, 2,000 and 5,000 held tracks (today's and the
//   named tracks of earlier days of a simulated household), on the slowest
//   path (the day model names nobody, so the body model runs too): cold
//   (the first call after SetModels, which embeds every gallery track) and
//   warm (cached), beside embedding every held track once, the work each
//   call would repeat without the caches (goals at 2,000: warm <= 1 ms,
//   cold <= 100 ms); and warm on the usual path, where the day model names
//   the person; and the memory a held track takes with its caches;
// - the whole training run on the simulated 30-day household (8 cameras, 6
//   people): SelectDay, body Train, body Validate and the hint point from
//   the same queries, as TrainSeconds counts it, with the peak resident
//   memory it adds (goal <= 120 s), beside the trainings it cannot avoid
//   (one per held-out day and kind, and the final day model, one after
//   the other) and a second
//   body Validate, the cost the reused queries save.
// A plain program: build/bench/bench_xcam_resolve.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "peak_memory.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/resolver.h"
#include "vision/xcam/validate.h"

namespace {

namespace xcam = tavrel::xcam;
using tavrel::bench::ResetPeak;
using tavrel::bench::ResidentMb;
using Clock = std::chrono::steady_clock;
constexpr int64_t kDayNs = 86400LL * 1'000'000'000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BenchTraining() {
  xcam::Household h = xcam::SimulateHousehold();
  xcam::ValidateOptions o;
  o.loc = tavrel::base::Zone();
  malloc_trim(0);
  double before = ResidentMb("VmRSS:");
  ResetPeak();
  auto t0 = Clock::now();
  xcam::DaySelection day = xcam::SelectDay(h.tracks, o);
  double select_s = Seconds(Clock::now() - t0);
  auto t1 = Clock::now();
  xcam::TrainOptions bt;
  bt.kind = "body";
  bt.loc = o.loc;
  auto body = std::make_shared<xcam::Model>(xcam::Train(h.tracks, bt));
  double body_train_s = Seconds(Clock::now() - t1);
  o.kind = "body";
  auto t2 = Clock::now();
  xcam::Validation bv = xcam::Validate(h.tracks, o);
  double body_validate_s = Seconds(Clock::now() - t2);
  auto t3 = Clock::now();
  body->op = bv.point;
  body->hint = xcam::ChooseOperatingPoint(bv.queries, xcam::kMinQueries, false, xcam::kHintMaxFAR);
  double hint_s = Seconds(Clock::now() - t3);
  double total_s = Seconds(Clock::now() - t0);
  double peak = ResidentMb("VmHWM:") - before;

  o.max_far = xcam::kHintMaxFAR;
  auto t4 = Clock::now();
  xcam::Validation again = xcam::Validate(h.tracks, o);
  double again_s = Seconds(Clock::now() - t4);
  // The floor: one training per held-out day and kind plus the final day
  // model, at the cost of one training on all tracks each.
  auto t5 = Clock::now();
  xcam::TrainOptions dt;
  dt.loc = o.loc;
  (void)xcam::Train(h.tracks, dt);
  double day_train_s = Seconds(Clock::now() - t5);
  std::set<std::string> held_out;
  for (const xcam::Query& q : day.queries) held_out.insert(q.day);
  size_t days = held_out.size();
  std::printf(
      "Training run, 30 days, %zu tracks: %6.1f s (goal <= 120 s), peak +%6.1f MB   its %zu + %zu trainings alone "
      "%6.1f s\n"
      "  SelectDay %6.1f s (%s, %lld queries, ready %d), body Train %5.1f s, body Validate %5.1f s "
      "(%lld queries, ready %d)\n"
      "  hint point from the same queries %8.3f ms   a second body Validate %6.1f s   (%s point)\n",
      h.tracks.size(), total_s, peak, days + 1, days, double(days + 1) * day_train_s + double(days) * body_train_s,
      select_s, day.model && day.model->raw ? "raw" : "learned", static_cast<long long>(day.point.queries),
      day.point.ready, body_train_s, body_validate_s, static_cast<long long>(bv.point.queries), bv.point.ready,
      hint_s * 1e3, again_s,
      again.point.appearance == body->hint.appearance && again.point.correct == body->hint.correct ? "the same"
                                                                                                   : "ANOTHER");
}

void BenchDecide() {
  // A household large enough for 5,000 held tracks: 10 people, 12 walks a
  // day, 70 % named.
  xcam::HouseholdOptions ho;
  ho.people = 10;
  ho.visits = 12;
  ho.named = 0.7;
  xcam::Household h = xcam::SimulateHousehold(ho);
  std::sort(h.tracks.begin(), h.tracks.end(),
            [](const xcam::Track& a, const xcam::Track& b) { return a.start_ns < b.start_ns; });
  int64_t last_day = h.tracks.back().start_ns / kDayNs;
  std::vector<const xcam::Track*> today, earlier;
  for (const xcam::Track& t : h.tracks) {
    if (t.start_ns / kDayNs == last_day) {
      today.push_back(&t);
    } else if (!t.person.empty()) {
      earlier.push_back(&t);
    }
  }
  // Models of the household itself. The day model names nobody, so every
  // call also runs the body model.
  xcam::TrainOptions o;
  o.loc = tavrel::base::Zone();
  auto day = std::make_shared<xcam::Model>(xcam::Train(h.tracks, o));
  day->op.ready = true;
  day->op.appearance = day->op.handoff = 2;
  o.kind = "body";
  auto body = std::make_shared<xcam::Model>(xcam::Train(h.tracks, o));
  body->op.ready = true;
  body->op.appearance = body->op.handoff = 0.9;
  auto naming = std::make_shared<xcam::Model>(*day);
  naming->op.appearance = naming->op.handoff = 0.5;
  auto graph = std::make_shared<xcam::Graph>(xcam::LearnGraph(h.tracks));
  for (size_t n : {500, 2000, 5000}) {
    malloc_trim(0);
    const double rss0 = ResidentMb("VmRSS:");
    xcam::Resolver r{tavrel::base::Zone()};
    size_t from = earlier.size() - std::min(earlier.size(), n - today.size());
    for (size_t i = from; i < earlier.size(); ++i) r.Update(*earlier[i]);
    for (const xcam::Track* t : today) r.Update(*t);
    std::vector<std::string> queries;
    for (auto it = today.rbegin(); it != today.rend() && queries.size() < 20; ++it)
      if ((*it)->person.empty() && !(*it)->stranger) queries.push_back((*it)->id);
    std::vector<double> cold, warm;
    for (int round = 0; round < 5; ++round) {
      r.SetModels({day, body, graph});
      auto t0 = Clock::now();
      r.Decide(queries[round]);
      cold.push_back(Seconds(Clock::now() - t0));
      for (const std::string& q : queries) {
        auto t1 = Clock::now();
        r.Decide(q);
        warm.push_back(Seconds(Clock::now() - t1));
      }
    }
    // The usual path: the day model names the person, the body model is
    // not asked.
    r.SetModels({naming, body, graph});
    r.Decide(queries[0]);
    std::vector<double> named;
    for (const std::string& q : queries) {
      auto t1 = Clock::now();
      r.Decide(q);
      named.push_back(Seconds(Clock::now() - t1));
    }
    auto t2 = Clock::now();
    for (const xcam::Track* t : today) (void)day->Embed(xcam::Describe(t->samples, t->gait), t->camera);
    for (size_t i = from; i < earlier.size(); ++i) {
      // As held: earlier days' tracks without their clothes.
      std::vector<xcam::Sample> bare = earlier[i]->samples;
      for (xcam::Sample& s : bare) s.deep.clear(), s.colour.clear();
      (void)body->Embed(xcam::Describe(bare, earlier[i]->gait), earlier[i]->camera);
    }
    double embed_all = Seconds(Clock::now() - t2);
    // Held tracks with both caches filled, over the first warm round's.
    const double kb_per_track = (ResidentMb("VmRSS:") - rss0) * 1024 / double(r.Len());
    std::printf(
        "Decide, %4zu held tracks: warm %7.3f ms (goal <= 1 ms at 2,000)   cold %7.2f ms (goal <= 100 ms at "
        "2,000)   embedding every held track %7.2f ms   warm when the day model names %7.3f ms   %5.1f kB per held "
        "track\n",
        r.Len(), Median(warm) * 1e3, Median(cold) * 1e3, embed_all * 1e3, Median(named) * 1e3, kb_per_track);
  }
}

}  // namespace

// "decide" or "train" runs only that part.
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (only != "train") BenchDecide();
  if (only != "decide") BenchTraining();
  return 0;
}
