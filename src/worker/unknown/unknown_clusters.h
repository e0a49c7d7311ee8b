// Unknown-face clustering: the faces of person_unknown events grouped into
// clusters, one per recurring stranger, and the in-memory picture of the
// table unknown_faces that the review API (unknown_routes.h) reads.
//
// A pass (Tick, every kEvery on the worker's periodic queue, so it runs in
// the worker's task group on its clock and ends with the run) prunes by the
// retention, embeds the faces of ended events it has not seen and places
// each into the most similar cluster or a new one. Every placed face is a
// row of unknown_faces with its embedding sealed under "unknown.embedding"
// bound to the event id; the clusters are rebuilt from the rows on every
// load and never stored. Embeddings, crops and names never reach a log line.
//
// Threads: any. Two locks, always taken in this order: write_mu_
// serialises every change of the table made through this object, and mu_
// guards the in-memory state below it. A pass reads crops and runs the
// model with no lock held; then, under write_mu_ alone, it reloads when the
// table changed, places the faces into its own copy of the state and
// writes their rows; only then does it take mu_, briefly, to publish that
// copy. The review API's reads wait for that swap, never for the model,
// the matching or the commit; an assignment waits for the pass's rows and
// takes them with the others. Under either lock only the store and the
// sealer are called. Every method takes its locks itself and releases them
// before returning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "store/events.h"
#include "store/store.h"
#include "store/unknown_faces.h"
#include "worker/unknown/face_embedder.h"

namespace tavrel::worker {

class CheckinState;
class Periodic;

// The undo record of an assignment (unknown_routes.h), kept in memory only.
struct UnknownUndo {
  std::vector<store::UnknownFace> rows{};  // the cluster's rows as they were, in the store's order
  std::vector<std::string> samples{};      // the samples made
  std::string person{};
  bool created = false;  // the assignment created the person
  std::string job{};     // the enrolment job started; empty: none
  int64_t until_ms = 0;  // void from then on
};

struct UnknownClustersOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;        // the worker's
  std::filesystem::path data_dir{};    // event pictures and crops live under it
  CheckinState* checkin = nullptr;     // its sealer seals the embeddings
  std::function<FaceEmbed()> embed{};  // FaceEmbedder of the moment; none or empty: no vision
  std::function<float()> join{};       // JoinThreshold; none: 0.45
  // Test seam: called by a pass after the model ran, before it takes a lock.
  std::function<void()> before_place{};
  // Test seam: called by a pass under write_mu_, after placing, before it
  // writes the rows.
  std::function<void()> before_store{};
};

class UnknownClusters {
 public:
  static constexpr base::Millis kEvery{60'000};  // a pass a minute, the first a minute after the start
  static constexpr int64_t kMaxEvents = 500;     // events a pass looks at: the newest of the window
  static constexpr size_t kMaxFaces = 5'000;     // faces kept; older rows are pruned after a pass
  static constexpr size_t kMaxUndo = 32;         // undo records kept
  static constexpr base::Millis kUndoFor{10 * 60'000};

  // A cluster as the review API sees it.
  struct Cluster {
    std::string id{};
    int64_t n = 0;  // faces counted into it
    int64_t first_ms = 0;
    int64_t last_ms = 0;
    std::vector<std::string> members{};  // event ids, newest first
  };

  // What the last pass that placed faces spent holding its locks (steady
  // time).
  struct PassFigures {
    int64_t held_us = 0;   // mu_, which the review API's reads wait for
    int64_t write_us = 0;  // write_mu_: the reload, the matching and the writes
    int64_t load_us = 0;   // the reload's share
    int64_t match_us = 0;  // the similarity search's share
    int64_t placed = 0;    // faces placed (rows written)
  };

  explicit UnknownClusters(UnknownClustersOptions options);
  UnknownClusters(const UnknownClusters&) = delete;
  UnknownClusters& operator=(const UnknownClusters&) = delete;

  // Schedules Tick every kEvery on the worker's periodic queue.
  void Start(Periodic& periodic);
  // One clustering pass. A stop requested while it embeds ends it before
  // it writes anything. Logs store failures; never throws.
  void Tick(std::stop_token stop = {});
  // Forgets the in-memory state; the next user reloads from the table.
  // Called after every change other code makes to the table.
  void DropUnknown();

  // The event ids of the cluster's faces, newest first (at_ms, then event
  // id, descending); empty for an unknown cluster or when the table does
  // not load.
  std::vector<std::string> Members(std::string_view cluster_id);
  // Every cluster of at least min_faces faces, in id order.
  std::vector<Cluster> Clusters(int64_t min_faces);

  // Assignment, after the gallery work: reads every row, clears the cluster
  // in the table and keeps its rows as the undo record's, replacing an
  // older record of the cluster, then prunes the records. Returns the
  // record's expiry. Throws the store's failure (no record is kept).
  int64_t RecordAssignment(const std::string& cluster_id, UnknownUndo record);
  // Forgets a cluster: its rows keep their events but lose cluster and
  // embedding, so they are never clustered again. Throws the store's
  // failure.
  void ForgetCluster(const std::string& cluster_id);
  // The cluster's undo record after pruning, taken out; none when it has none.
  std::optional<UnknownUndo> TakeUndo(const std::string& cluster_id);
  // Puts a taken record back (a failed undo), without pruning.
  void PutBackUndo(const std::string& cluster_id, UnknownUndo record);
  // Writes back each row whose event is still stored; returns how many.
  // Throws the store's failure.
  int64_t RestoreRows(const std::vector<store::UnknownFace>& rows);
  size_t UndoCount();
  PassFigures LastPass();

 private:
  struct Face {
    std::string cluster{};  // empty: in no cluster
    std::vector<float> vec{};
    int64_t at_ms = 0;
  };
  struct Sum {
    std::vector<float> sum{};
    int64_t n = 0;
    int64_t first_ms = 0;
    int64_t last_ms = 0;
    // The unit centroid and its squared norm, remade when sum changes.
    std::vector<float> centroid{};
    double norm2 = 0;
    bool stale = true;
  };
  // A face read and embedded before the lock is taken.
  struct Candidate {
    std::string event_id{};
    int64_t at_ms = 0;
    std::optional<std::vector<float>> vec{};
    std::string sealed{};  // the vector sealed; empty without a vector or a sealer
  };

  using FaceMap = std::map<std::string, Face, std::less<>>;  // by event id
  using SumMap = std::map<std::string, Sum, std::less<>>;    // by cluster id
  // The table read and opened into faces and sums; no lock needed. False
  // (logged "unknown faces not loaded") when the rows do not read.
  bool ReadTable(FaceMap& faces, SumMap& sums);
  std::vector<Candidate> Embed(std::stop_token stop, const std::vector<store::Event>& events, const FaceMap& seen,
                               const FaceEmbed& embed);
  // Places the face into faces and sums and gives the row that stores it;
  // none when the face cannot be stored. Adds the search's time to
  // match_us.
  static std::optional<store::UnknownFace> Place(FaceMap& faces, SumMap& sums, Candidate& c, float join,
                                                 int64_t& match_us);
  void PruneLocked(int64_t now_ms);  // undo records
  bool LoadLocked();                 // false: the table did not read
  // Marks the state stale after a change of the table (bumps generation_).
  void ChangedLocked();
  std::vector<std::string> MembersLocked(std::string_view cluster_id) const;
  // The cluster of sums most like vec, or empty when it should start a new
  // one.
  static std::string Best(SumMap& sums, const std::vector<float>& vec, float join);

  UnknownClustersOptions o_;
  std::mutex write_mu_;  // held over each change of the table through this object
  std::mutex mu_;
  bool loaded_ = false;  // guarded by mu_
  // Guarded by mu_: counts the changes of the table made through this
  // object (and DropUnknown), so a pass can tell whether the table it read
  // without the lock is still the table.
  uint64_t generation_ = 0;
  FaceMap faces_;                                         // guarded by mu_
  SumMap sums_;                                           // guarded by mu_
  std::map<std::string, UnknownUndo, std::less<>> undo_;  // guarded by mu_: by cluster id
  PassFigures last_;                                      // guarded by mu_
};

}  // namespace tavrel::worker
