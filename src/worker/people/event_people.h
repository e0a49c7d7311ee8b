// The people of an event: the person tracks among its member rows, where
// each stood on a picture of the event, whom recognition took each for and
// what the user's tag says, and the sheet the app shows of them.
//
// Pure reading over the store, the gallery's names (through person_name)
// and the event picture files; nothing is written and nothing cached. Any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/events.h"
#include "store/store.h"
#include "store/track_labels.h"
#include "worker/people/person_track.h"

namespace tavrel::worker {

// A path sample this far from a picture's moment (or nearer) places the
// person on it.
inline constexpr int64_t kNearPathMs = 1'500;
// The sheet names at most this many recently tagged people.
inline constexpr int64_t kRecentPeople = 8;
// pictureSize reads no more of a picture file than this: the header of the
// hub's own JPEGs (no metadata segments) is a few hundred bytes.
inline constexpr size_t kPictureHeaderBytes = 64 << 10;

struct PeopleContext {
  store::Store* store = nullptr;
  std::filesystem::path data_dir{};  // the event pictures live under it
  base::Clock* clock = nullptr;
  // A gallery person's name; empty when unknown (or no gallery).
  std::function<std::string(const std::string& person_id)> person_name{};
};

// The event of the path's {id} as displayed: after LoadEvent (404 "no such
// event", 500) and MayViewPlayback for its camera (403 "this share does not
// include playback", 404 "no such camera"), the row it was merged into when
// that loads (read failures keep the row). None after answering.
std::optional<store::Event> DisplayedEvent(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                           store::Store& s);

// Whether the kind is one of a person track.
bool PersonKind(std::string_view kind);

// The stored paths of the rows as samples (boxes with x0 < x1 and y0 < y1,
// as left, top, width, height rounded to 3 decimals), by row id in stored
// order; empty when the store cannot be read.
std::map<std::string, std::vector<PathSample>> TrackPoints(store::Store& s, const std::vector<std::string>& row_ids);

// The path sample nearest to t_ms within kNearPathMs (the earlier on a tie).
std::optional<NormBox> NearestBox(const std::vector<PathSample>& path, int64_t t_ms);

// The row's picture moment: its file's modification time, kept between the
// start and the end (now while the row is open); the start without a file.
int64_t PictureTime(const PeopleContext& c, const store::Event& row);

// Width and height from the picture's header alone (at most
// kPictureHeaderBytes read of a regular file, no link followed); 0 and 0
// on any failure.
std::pair<int64_t, int64_t> PictureSize(const std::filesystem::path& data_dir, std::string_view snapshot);

// What recognition decided of the row.
IdentityOut Recognised(const PeopleContext& c, const store::Event& row);
// The identity a tag gives.
IdentityOut TaggedIdentity(const PeopleContext& c, const store::TrackLabel& tag);

struct EventPeopleList {
  std::optional<PictureRef> picture{};  // the shared picture, without a box
  std::vector<PersonTrack> people{};    // in member order
};

// The people of the displayed event. Throws the store's failure (members,
// labels) and that of its faces.
EventPeopleList EventPeople(const PeopleContext& c, const store::Event& displayed);

json::Json PersonTrackJson(const PersonTrack& t);
// A stored tag as the sheet and the tag replies show it.
TagOut TagOf(const store::TrackLabel& l);
json::Json TagJson(const TagOut& t);
json::Json PictureRefJson(const PictureRef& p);

// The sheet: {"event_id", "picture", "people", "recent_people"}. Throws
// what EventPeople throws.
json::Json PeopleJSON(const PeopleContext& c, const store::Event& displayed);

}  // namespace tavrel::worker
