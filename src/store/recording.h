// Recording tables: the ring of recorded segments, event clips, recording
// settings per camera and the system-event log.
//
// Paths in rows are relative to the data directory and are data only: the
// recording manager writes and removes the files, confined to that
// directory. No operation here opens a transaction; each statement is
// atomic on its own. A limit reads at most that many rows, none below 1. See
// store.h for threading and errors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

inline constexpr int64_t kSystemEventsKept = 500;

struct Segment {
  int64_t id = 0;  // given by the database; ignored on writing
  std::string did = {};
  std::string quality = {};  // hd, sd
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int64_t bytes = 0;
  std::string path = {};  // unique among segments
  std::string codec = {};
  int64_t width = 0;
  int64_t height = 0;
  int64_t frames = 0;
};

// A segment's place in time, without its file facts.
struct SegmentSpan {
  std::string quality = {};
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

struct EventClip {
  std::string event_id = {};
  int64_t part = 1;  // from 1
  std::string did = {};
  std::string quality = {};
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int64_t bytes = 0;      // 0 once expired
  std::string path = {};  // without extension: +".mp4" video, +".jpg" poster
  std::string codec = {};
  int64_t width = 0;
  int64_t height = 0;
  double fps = 0;
  int64_t pre_roll_ms = 0;
  int64_t post_roll_ms = 0;
  bool truncated = false;
  bool pinned = false;
  std::string state = {};  // ready, expired; read only
  int64_t created_ms = 0;
};

struct RecordingSettings {
  std::string did = {};
  std::string mode = "events";            // events, continuous, off
  std::string continuous_quality = "hd";  // hd, sd, sd+hd_events
  bool audio = false;
};

struct SystemEvent {
  int64_t id = 0;  // given by the database; ignored on writing
  std::string kind = {};
  std::string did = {};  // empty: no camera
  int64_t at_ms = 0;
  std::string detail = {};
};

struct RecordedBytes {
  int64_t bytes = 0;
  int64_t recorded_ms = 0;  // sum of end - start
};

struct ClipUsageTotals {
  int64_t unpinned_bytes = 0;
  int64_t pinned_bytes = 0;
};

struct ClipBytesTotal {
  int64_t bytes = 0;
  int64_t oldest_created_ms = 0;  // 0 when no clip counts
};

// Inserts, or updates the row of the same path (which keeps its id);
// returns the row id either way.
int64_t AddSegment(Store& s, const Segment& seg);
// The camera's segments touching [from_ms, to_ms], of one quality or both
// when quality is empty; by start, then id.
std::vector<Segment> Segments(Store& s, std::string_view did, std::string_view quality, int64_t from_ms, int64_t to_ms);
// The same segments' spans only (read from an index alone).
std::vector<SegmentSpan> SegmentSpans(Store& s, std::string_view did, int64_t from_ms, int64_t to_ms);
// The camera's segments ending after after_ms, by start, then id.
std::vector<Segment> SegmentsFrom(Store& s, std::string_view did, std::string_view quality, int64_t after_ms,
                                  int64_t limit);
// The oldest segments of the camera, or of every camera when did is empty.
std::vector<Segment> OldestSegments(Store& s, std::string_view did, int64_t limit);
std::vector<Segment> AllSegments(Store& s);
void DeleteSegment(Store& s, int64_t id);
// Bytes per camera; cameras without segments are absent.
std::map<std::string, int64_t> RingUsage(Store& s);
// Per quality, the camera's segments starting at or after since_ms.
std::map<std::string, RecordedBytes> SegmentBytesSince(Store& s, std::string_view did, int64_t since_ms);

// Inserts the part as ready, pinned when its event row is (else as the
// clip says); an existing part takes the new file facts and becomes ready
// again, keeping its camera, quality, pin and creation time.
void PutEventClip(Store& s, const EventClip& c);
// Every part of the event, by part.
std::vector<EventClip> EventClips(Store& s, std::string_view event_id);
// The camera's ready clips covering at_ms (start <= at < end), latest
// start first, at most 4.
std::vector<EventClip> ClipsAt(Store& s, std::string_view did, int64_t at_ms);
// By end.
std::vector<EventClip> AllClips(Store& s);
// Ready, unpinned clips ending before before_ms, oldest end first.
std::vector<EventClip> ExpiringClips(Store& s, int64_t before_ms, int64_t limit);
// Clips whose event row is gone.
std::vector<EventClip> OrphanClips(Store& s);
// Bytes of ready clips, split by pin.
ClipUsageTotals ClipUsage(Store& s);
// Ready, unpinned clips created at or after since_ms.
ClipBytesTotal ClipBytesSince(Store& s, int64_t since_ms);
void ExpireClip(Store& s, std::string_view event_id, int64_t part);
void DeleteClipRows(Store& s, std::string_view event_id);
void SetClipsPinned(Store& s, std::string_view event_id, bool pinned);

// The camera's settings; the defaults when it has no row.
RecordingSettings GetRecordingSettings(Store& s, std::string_view did);
void PutRecordingSettings(Store& s, const RecordingSettings& r);

// Inserts, then keeps only the kSystemEventsKept newest rows. When the trim
// fails the row stays stored and the failure is thrown.
void AddSystemEvent(Store& s, const SystemEvent& e);
// Newest first by (at_ms, id).
std::vector<SystemEvent> SystemEvents(Store& s, int64_t limit);
// The page after (before_at_ms, before_id) in newest-first order; the
// first page when before_at_ms <= 0.
std::vector<SystemEvent> SystemEventsBefore(Store& s, int64_t before_at_ms, int64_t before_id, int64_t limit);

// Deletes every segment, every motion span and the clips (only the
// unpinned ones when keep_pinned), in that order; stops at the first
// failure.
void ClearRecordings(Store& s, bool keep_pinned);

}  // namespace tavrel::store
