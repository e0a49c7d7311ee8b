#include "worker/tags/tag_body.h"

#include <set>

#include "base/json.h"
#include "base/names.h"
#include "vision/gallery/names.h"
#include "worker/people/gallery_id.h"
#include "worker/ruleset/event_access.h"

namespace tavrel::worker {
namespace {

bool Verdict(const std::string& v) { return v == "unknown" || v == "not_a_person" || v == "clear"; }

NewPersonReq ReadNewPerson(const json::Json& v) {
  json::ObjectReader r(v);
  NewPersonReq p;
  p.name = r.Optional<std::string>("name").value_or("");
  p.groups = r.Optional<std::vector<std::string>>("groups").value_or(std::vector<std::string>{});
  p.consent = r.Optional<bool>("consent").value_or(false);
  r.Finish();
  return p;
}

TagReq ReadTag(const json::Json& v) {
  json::ObjectReader r(v);
  TagReq t;
  t.track_id = r.Optional<std::string>("track_id").value_or("");
  t.person_id = r.Optional<std::string>("person_id");
  if (auto np = r.Raw("new_person")) t.new_person = ReadNewPerson(*np);
  t.verdict = r.Optional<std::string>("verdict");
  t.frames = r.Optional<std::vector<std::string>>("frames");
  r.Finish();
  return t;
}

}  // namespace

std::vector<TagReq> ReadPeopleTags(const json::Json& v) {
  json::ObjectReader r(v);
  std::vector<TagReq> tags;
  // Counted before any tag is read: a huge list costs no decoding.
  std::vector<json::Json> items = r.Items("tags");
  r.Finish();
  if (items.size() > kMaxTags) return std::vector<TagReq>(kMaxTags + 1);
  for (const auto& item : items) tags.push_back(ReadTag(item));
  return tags;
}

std::string CheckPeopleTags(const std::vector<TagReq>& tags) {
  if (tags.empty() || tags.size() > kMaxTags) return "tags takes 1 to 32 tags";
  std::set<std::string> seen;
  for (const auto& t : tags) {
    if (!ValidEventID(t.track_id) || !seen.insert(t.track_id).second)
      return "track_id: distinct track ids of the event";
    if (int(t.person_id.has_value()) + int(t.new_person.has_value()) + int(t.verdict.has_value()) != 1)
      return "each tag has one of person_id, new_person, verdict";
    if (t.person_id && !ValidGalleryID("per", *t.person_id)) return "person_id is malformed";
    if (t.verdict && !Verdict(*t.verdict)) return "verdict is unknown, not_a_person or clear";
    if (t.new_person) {
      if (!base::ValidUserName(TrimName(t.new_person->name))) return "new_person.name must be 1 to 64 characters";
      if (t.new_person->groups.size() > kMaxNewPersonGroups) return "new_person.groups: at most 16";
    }
    if (t.frames && (t.verdict || !ValidFrameIDs(*t.frames)))
      return "frames: distinct frame ids of the track, with a person";
  }
  return "";
}

BatchTagReq ReadBatchTags(const json::Json& v) {
  json::ObjectReader r(v);
  BatchTagReq b;
  b.event_ids = r.Optional<std::vector<std::string>>("event_ids").value_or(std::vector<std::string>{});
  b.person_id = r.Optional<std::string>("person_id");
  b.verdict = r.Optional<std::string>("verdict");
  r.Finish();
  return b;
}

std::string CheckBatchTags(const BatchTagReq& b) {
  if (b.event_ids.empty() || b.event_ids.size() > kMaxTagEvents) return "event_ids takes 1 to 50 events";
  if (b.person_id.has_value() == b.verdict.has_value()) return "one of person_id, verdict";
  if (b.person_id && !ValidGalleryID("per", *b.person_id)) return "person_id is malformed";
  if (b.verdict && !Verdict(*b.verdict)) return "verdict is unknown, not_a_person or clear";
  std::set<std::string_view> seen;
  for (const auto& id : b.event_ids)
    if (!ValidEventID(id) || !seen.insert(id).second) return "event_ids: distinct event ids";
  return "";
}

bool ValidFrameIDs(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxTagFrames) return false;
  std::set<std::string_view> seen;
  for (const auto& id : ids)
    if (!GeneratedID("frm", id) || !seen.insert(id).second) return false;
  return true;
}

std::string TrimName(std::string_view name) {
  size_t begin = name.size(), end = 0;
  for (size_t i = 0; i < name.size();) {
    const size_t at = i;
    const int32_t cp = base::NextCodePoint(name, i);
    if (cp < 0) return std::string(name);
    if (base::IsSpaceCodePoint(cp)) continue;
    if (begin == name.size()) begin = at;
    end = i;
  }
  return begin >= end ? std::string() : std::string(name.substr(begin, end - begin));
}

std::string PersonKey(std::string_view name) { return gallery::LowerSimple(TrimName(name)); }

}  // namespace tavrel::worker
