// Unknown faces (one row per stranger track whose face was embedded, with
// its cluster) and motion spans (per camera, the stretches its analysis was
// awake).
//
// Embeddings arrive sealed; the store keeps them as opaque text. An unknown
// face goes with its event row through the schema. None of these
// operations reports a missing row. See store.h for threading and errors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

struct UnknownFace {
  std::string event_id = {};    // the event row of the track
  std::string cluster_id = {};  // empty: no usable face, or the cluster was dropped
  std::string embedding = {};   // sealed
  int64_t at_ms = 0;            // the event's end
};

// An unknown face in a cluster, with facts of its event row.
struct ClusterFace {
  std::string event_id = {};
  std::string cluster_id = {};
  int64_t at_ms = 0;
  std::string did = {};
  std::string snapshot = {};     // empty when none
  std::string merged_into = {};  // empty when none
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

// A span of one camera, keyed by (camera, start); its end never moves back.
struct MotionSpan {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

// Inserts, or replaces cluster, embedding and time of the event's row.
void PutUnknownFace(Store& s, const UnknownFace& f);
// PutUnknownFace of each, in one transaction: all are written or none.
void PutUnknownFaces(Store& s, std::span<const UnknownFace> faces);
// Every row, by at_ms, then event_id.
std::vector<UnknownFace> UnknownFaces(Store& s);
// The columns of a row read in place: valid only during the visit.
struct UnknownFaceView {
  std::string_view event_id, cluster_id, embedding;
  int64_t at_ms = 0;
};
// Each row UnknownFaces would list, in the same order, without copying it.
// visit runs holding the connection: it must not call the store.
void VisitUnknownFaces(Store& s, const std::function<void(const UnknownFaceView&)>& visit);
// Strips the cluster and embedding from its rows; the rows stay, so their
// events are not clustered again.
void DeleteUnknownCluster(Store& s, std::string_view cluster_id);
// Deletes rows before before_ms; 0 deletes every row.
void PruneUnknownFaces(Store& s, int64_t before_ms);
// Faces with a cluster whose event row exists, newest first by (at_ms,
// event_id).
std::vector<ClusterFace> ClusterFaces(Store& s);

// Inserts; an existing (camera, start) takes the later end.
void PutMotionSpan(Store& s, std::string_view did, int64_t start_ms, int64_t end_ms);
// The camera's span with the latest start; nullopt when it has none.
std::optional<MotionSpan> LastMotionSpan(Store& s, std::string_view did);
// The camera's spans overlapping [from_ms, to_ms], ends included, by start;
// at most limit of them, none for a limit below 1.
std::vector<MotionSpan> MotionSpans(Store& s, std::string_view did, int64_t from_ms, int64_t to_ms, int64_t limit);
// Deletes every camera's spans that ended before before_ms; returns how
// many.
int64_t PruneMotion(Store& s, int64_t before_ms);
// Deletes the spans overlapping [from_ms, to_ms], ends included, of the
// camera, or of every camera when did is empty.
void DeleteMotion(Store& s, std::string_view did, int64_t from_ms, int64_t to_ms);

}  // namespace tavrel::store
