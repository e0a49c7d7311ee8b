#include "worker/people/member_groups.h"

#include <algorithm>

#include "base/json.h"
#include "httpserver/reply.h"
#include "store/checkins.h"
#include "worker/people/gallery_id.h"

namespace tavrel::worker {

std::optional<std::vector<std::string>> CheckedGroups(httpserver::ResponseWriter& w, gallery::Store& g,
                                                      const std::vector<std::string>& ids, std::string_view field) {
  const json::Json extra = {{"field", field}};
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    std::optional<gallery::Group> group;
    if (ValidGalleryID("grp", id) && std::find(ids.begin(), ids.begin() + long(i), id) == ids.begin() + long(i)) {
      try {
        group = g.GetGroup(id);
      } catch (const std::exception&) {
        // Any failure of the look-up counts as unknown.
      }
    }
    if (!group) {
      httpserver::WriteError(w, 422, "unknown_group",
                             std::string(field) + " names a group the worker does not have, or twice", extra);
      return std::nullopt;
    }
    // Staff membership needs a consent record: only the member route gives one.
    if (group->kind == "staff") {
      httpserver::WriteError(
          w, 422, "consent_required",
          "adding a person to a staff group needs a consent record (PUT /groups/{id}/members/{person_id})", extra);
      return std::nullopt;
    }
  }
  return ids;
}

void JoinGroups(gallery::Store& g, store::Store& s, int64_t now_ms, const std::string& person_id,
                const std::vector<std::string>& groups) {
  for (const auto& group : groups) {
    g.AddToGroup(group, person_id);
    try {
      store::PutMemberInfo(s, {.group_id = group, .person_id = person_id, .joined_ms = now_ms});
    } catch (const std::exception&) {
      // The membership stands without its joining time.
    }
  }
}

}  // namespace tavrel::worker
