// The resolver: names a new, unnamed person track from the household's
// tracks it holds (today's tracks and the named tracks of earlier days),
// with the installed day model, body model and transition graph.
//
// One per worker, owned by the look service. Thread-safe: one mutex guards
// everything and is held for the whole of each call, Decide's embedding and
// scoring included, so calls from the event engine, the look loop, tag
// handling and the camera tasks (Models) run one after the other. The
// installed models and graph are never changed after SetModels publishes
// them; Models hands out references to them. The resolver keeps its own
// copy of every track; nothing it does reaches the caller's. Never throws
// except std::bad_alloc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/zone.h"
#include "vision/xcam/decide.h"
#include "vision/xcam/graph.h"
#include "vision/xcam/model.h"
#include "vision/xcam/prob_table.h"

namespace tavrel::xcam {

// What a resolver names with; any of them may be absent.
struct InstalledModels {
  std::shared_ptr<const Model> day;
  std::shared_ptr<const Model> body;
  std::shared_ptr<const Graph> graph;
};

class Resolver {
 public:
  // Local dates are taken in zone (the machine's zone when none). No
  // models, no tracks.
  explicit Resolver(std::optional<base::Zone> zone = std::nullopt);

  // Installs all three and drops every cached embedding (also when the
  // same models come again); the tracks stay.
  void SetModels(InstalledModels models);
  InstalledModels Models() const;

  // Adds t, or replaces the held track of its id. The first track of a
  // later local date than any before starts a new day: earlier days'
  // tracks that ended more than 10 minutes before t started are dropped,
  // except named ones, which keep only their clothes-free values.
  // The held copy is assigned over in place, so a running track's next
  // version reuses the memory of the last; place, when given, then
  // rewrites its samples as the caller would have them held (labels),
  // under the resolver's lock: it must not call into the resolver.
  void Update(const Track& t, const std::function<void(std::vector<Sample>&)>& place = {});
  // Drops the track of track_id and, when person is not empty, every track
  // naming that person. Either may be empty.
  void Forget(const std::string& track_id, const std::string& person);
  // Each person named by a held track once, in no defined order.
  std::vector<std::string> People() const;
  // Drops every track; models, zone and the latest date stay.
  void Reset();
  size_t Len() const;

  // Who the held track of the id is: the day model first, then the body
  // model. The empty Decision for an unknown id, a track naming a person or
  // marked stranger, or one without anything to compare; without a person
  // when no ready model names one.
  Decision Decide(const std::string& id);
  // Update(t, place) and then Decide(t.id) under one hold of the lock,
  // with one look-up of the id.
  Decision UpdateAndDecide(const Track& t, const std::function<void(std::vector<Sample>&)>& place = {});

 private:
  // A held track with what is derived from it, made on first use and kept
  // until the track changes: whether its descriptor has anything to
  // compare, and its embedding under each installed model, which is also
  // the query when the track itself is to be named.
  struct Held {
    Track track;
    int64_t day = 0;              // local day number of the start
    size_t slot = 0;              // index into slots_ and the models' tables
    uint64_t serial = 0;          // new whenever the track changes
    std::optional<bool> has;      // Has of its descriptor; none until described
    RunningDesc looks;            // the sums behind its descriptor while it runs (open)
    std::optional<Emb> day_emb;   // under the installed day model
    std::optional<Emb> body_emb;  // under the installed body model
    // A running track's embeddings from before its latest looks: the views
    // those looks did not reach are taken over when it is embedded again.
    // None once it ended, or with nothing to take over.
    struct Before {
      std::optional<Emb> day_emb, body_emb;
    };
    std::unique_ptr<Before> before;
  };
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
      return size_t(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
    }
  };
  // One installed model's cached embeddings and, when it scores through
  // one, its table of them.
  struct Cache {
    std::optional<Emb> Held::*emb;
    FastEmbed fast;  // of the installed model
    ProbTable table;
    // The model's Prob of two held tracks (by serial; a changed track has
    // a new one) as day galleries check them against each person's latest.
    std::unordered_map<std::pair<uint64_t, uint64_t>, double, PairHash> same;
  };

  // Update's and Decide's work on the held track, under the lock.
  Held& UpdateLocked(const Track& t, const std::function<void(std::vector<Sample>&)>& place);
  Decision DecideLocked(Held& h);
  // One model's scores of the held track h, prepared, against the held
  // tracks.
  std::vector<PersonScore> ScoresLocked(const char* kind, const Model& m, Cache& cache, const Held& h);
  // Keeps h's embeddings for the looks of next, its new version, when it
  // runs and next is to be named; else drops them.
  void Outdate(Held& h, const Track& next);
  // x's embedding under m, made on first use (kept in cache's member).
  static const Emb& EmbeddingOf(const Model& m, const Cache& cache, Held& x);
  // Describes h once for whatever it lacks: has, and its embedding under
  // each model given.
  void PrepareLocked(Held& h, const Model* day, const Model* body);
  void SweepLocked(const Track& t, int64_t day);
  // Drops a held track, moving the last slot's into its place.
  void EraseLocked(std::unordered_map<std::string, Held>::iterator it);
  // Drops h's embedding under one model.
  static void Uncache(Held& h, Cache& cache);

  const base::Zone loc_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  InstalledModels models_;
  std::unordered_map<std::string, Held> tracks_;
  // Every held track once, by its slot; the pool and the models' tables
  // have the same indices.
  std::vector<Held*> slots_;
  Pool pool_;
  Cache day_{&Held::day_emb, {}, {}, {}};
  Cache body_{&Held::body_emb, {}, {}, {}};
  std::optional<int64_t> today_;  // the latest local day seen
  uint64_t serials_ = 0;          // the last serial given
};

}  // namespace tavrel::xcam
