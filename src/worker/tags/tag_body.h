// The bodies of the two tag routes: the tags of an event's person tracks
// and one tag over several events, read strictly and checked in the
// routes' order, and the names a tag gives a new person.
//
// Pure; any thread. Readers throw json::DecodeError for a wrong type or an
// unknown field (the routes answer it as Decode does); checks never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace tavrel::worker {

inline constexpr size_t kMaxTags = 32;
inline constexpr size_t kMaxTagEvents = 50;
inline constexpr size_t kMaxNewPersonGroups = 16;
inline constexpr size_t kMaxTagFrames = 24;

struct NewPersonReq {
  std::string name{};
  std::vector<std::string> groups{};
  bool consent = false;
};

struct TagReq {
  std::string track_id{};
  std::optional<std::string> person_id{};
  std::optional<NewPersonReq> new_person{};
  std::optional<std::string> verdict{};
  // Absent: the frames are chosen; empty: no samples.
  std::optional<std::vector<std::string>> frames{};
};

struct BatchTagReq {
  std::vector<std::string> event_ids{};
  std::optional<std::string> person_id{};
  std::optional<std::string> verdict{};
};

// {"tags": [...]} of POST /v1/events/{id}/people/tags.
std::vector<TagReq> ReadPeopleTags(const json::Json& v);
// The message of the first fault (422 invalid_request), empty when none.
std::string CheckPeopleTags(const std::vector<TagReq>& tags);

// {"event_ids", "person_id" | "verdict"} of POST /v1/events/tags.
BatchTagReq ReadBatchTags(const json::Json& v);
std::string CheckBatchTags(const BatchTagReq& b);

// At most 24 ids, each "frm_" and 16 lower-case hex digits, none repeated.
bool ValidFrameIDs(const std::vector<std::string>& ids);

// The name without surrounding Unicode white space (as it is when it is
// not valid UTF-8: it then fails every later check).
std::string TrimName(std::string_view name);
// Two names of the same key name the same person: trimmed and lower-cased
// code point by code point as the gallery compares names.
std::string PersonKey(std::string_view name);

}  // namespace tavrel::worker
