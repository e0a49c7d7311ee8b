// The object by which the hub shows one stored event row: what the engine
// publishes after each published write, what a rule's publish action sends
// (with "alert" added) and the base of every event the events API returns.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "store/events.h"

namespace tavrel::analysis {

// Display names by id; an unset function or an empty answer means none.
using NameOf = std::function<std::string(const std::string& id)>;

// The 19 keys id, kind, did, camera, start, end, start_ms, end_ms, open,
// confidence, masked, person, groups, identity, label, pinned, snapshot_url,
// clip and lock, plus "actions" when runs is given (an empty list gives an
// empty array). The stored identity text is embedded as JSON; text that is
// not JSON gives null, so a damaged row never breaks a reply. Never throws
// for any row content.
json::Json EventJSON(const store::Event& row, const std::vector<store::ActionRun>* runs = nullptr,
                     const NameOf& camera_name = {}, const NameOf& person_name = {});

// The "identity" member of a row's stored identity text: that JSON, or null
// when the text is empty or not JSON.
json::Json StoredIdentity(const std::string& text);

}  // namespace tavrel::analysis
