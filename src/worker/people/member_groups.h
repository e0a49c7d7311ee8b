// The groups a person joins when created (through the people routes or a
// tag that names a new person): the checks of the list asked for, and the
// joining with its member record.
//
// Any thread; the gallery and the store serialise their own writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/response.h"
#include "store/store.h"
#include "vision/gallery/store.h"

namespace tavrel::worker {

// The groups checked in order: each a distinct group of the gallery, none
// of kind staff. Answers the first fault with "field" = field (422
// unknown_group "<field> names a group the worker does not have, or
// twice", 422 consent_required for a staff group) and gives nothing.
std::optional<std::vector<std::string>> CheckedGroups(httpserver::ResponseWriter& w, gallery::Store& g,
                                                      const std::vector<std::string>& ids, std::string_view field);

// Adds the person to each group through the gallery, then stores its member
// record {group, person, joined at now_ms} (a failure of that record is
// ignored: the membership stands without its joining time). Throws the
// gallery's failure; the groups joined before it stay joined.
void JoinGroups(gallery::Store& g, store::Store& s, int64_t now_ms, const std::string& person_id,
                const std::vector<std::string>& groups);

}  // namespace tavrel::worker
