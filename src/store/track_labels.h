// Track labels: who each person track of an event is, as the user said,
// with the samples and training frames made from the track.
//
// One row per tagged track (the track's evt_ id); the row goes with its
// event row. Readers take a database without the labels table as holding
// no labels; writers report it. See store.h for threading and errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

struct TrackLabel {
  std::string track_id = {};
  std::string event_id = {};  // the displayed event
  std::string did = {};
  uint64_t track = 0;  // the tracker's id on the camera
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string verdict = {};    // person, unknown, not_a_person
  std::string person_id = {};  // with verdict person only
  // What recognition had decided at the first tag; kept by later tags.
  std::string was_person_id = {};
  std::string was_kind = {};
  std::string was_by = {};
  bool correction = false;
  std::vector<std::string> sample_ids = {};
  std::string by_device = {};  // owner, owner:account or shared:<device>
  int64_t at_ms = 0;           // the last change; versions the tag
  std::optional<std::vector<std::string>> frame_ids = std::nullopt;
  bool pending = false;  // samples still being made
};

// Inserts, or replaces what a re-tag changes: event, verdict, person,
// correction, samples, device, time, span, frames and pending; did, track
// and the was_* fields keep their first values.
void PutTrackLabel(Store& s, const TrackLabel& l);
// Stores the samples of the tag made at at_ms and clears pending, only when
// the row still has that at_ms and is pending. True when it did.
bool SetLabelSamples(Store& s, std::string_view track_id, int64_t at_ms, const std::vector<std::string>& sample_ids,
                     const std::optional<std::vector<std::string>>& frame_ids);
// Pending labels, oldest at_ms first.
std::vector<TrackLabel> PendingLabels(Store& s, int64_t limit);
// A missing row is no error.
void DeleteTrackLabel(Store& s, std::string_view track_id);
// The labels of the tracks that have one.
std::map<std::string, TrackLabel> TrackLabels(Store& s, const std::vector<std::string>& track_ids);
TrackLabel GetTrackLabel(Store& s, std::string_view track_id);  // kErrNotFound
// Labels of the camera and person (each when not empty) with at_ms after
// since_ms (when above 0), by (at_ms, track_id); limit below 1 counts as
// 500.
std::vector<TrackLabel> ListTrackLabels(Store& s, std::string_view did, std::string_view person_id,
                                        int64_t since_ms, int64_t limit);
// The people labels name, newest tag first, each once.
std::vector<std::string> RecentlyTaggedPeople(Store& s, int64_t limit);

// Deletes the labels naming the person and clears it where recognition
// had named it. A database without the labels table counts as done.
void ForgetPersonLabels(Store& s, std::string_view person_id);
void ForgetPersonLabels(Db& db, std::string_view person_id);

// Deletes the unknown face of the event; a missing row is no error.
void ForgetUnknownFace(Store& s, std::string_view event_id);

}  // namespace tavrel::store
