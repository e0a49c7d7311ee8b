// The owner's tags over the rows of an event: a tag of a person track
// overrides what recognition decided for it wherever the hub merges or
// shows the rows (the reviewer's merge, the people of an event, the
// recording timeline).
//
// Threads: no state of its own; any task (the store serialises itself).
// groups_of is called on the caller's task.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/events.h"
#include "store/store.h"
#include "store/track_labels.h"

namespace tavrel::worker {

// The gallery groups of a person; an empty function means the gallery is
// not open (no groups).
using GroupsOf = std::function<std::vector<std::string>(const std::string& person_id)>;

// "person_any", "person_known" or "person_unknown": the only rows a tag
// can apply to.
bool IsPersonKind(std::string_view kind);

struct TaggedRows {
  std::vector<store::Event> rows;                 // the rows as tagged
  std::map<std::string, store::TrackLabel> tags;  // by row id; empty when no row has a tag
};

// Changes one row as the tag says: "person" makes it person_known of the
// tag's person with that person's groups; "unknown" makes it
// person_unknown with no person and no groups; any other verdict
// ("not_a_person") keeps the kind and clears person and groups.
void ApplyLabel(store::Event& row, const store::TrackLabel& tag, const GroupsOf& groups_of);

// The rows with the tags of their person rows applied, and those tags.
// Rows of other kinds are never looked up. When no row has a tag, or the
// tags cannot be read (not reported), the rows come back as given (moved,
// not copied) with no tags. Callers that must leave out rows tagged
// "not_a_person" do so through the returned tags.
TaggedRows LabelledRows(store::Store& s, std::vector<store::Event> rows, const GroupsOf& groups_of);

}  // namespace tavrel::worker
