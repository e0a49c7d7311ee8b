#include "worker/people/gallery_id.h"

#include "httpserver/reply.h"
#include "worker/ruleset/event_access.h"

namespace tavrel::worker {

bool ValidGalleryID(std::string_view prefix, std::string_view id) {
  // The family group keeps the id it was first made with.
  if (prefix == "grp" && id == "grp_family") return true;
  if (prefix != "per" && prefix != "grp" && prefix != "smp" && prefix != "job") return false;
  return GeneratedID(prefix, id);
}

std::optional<std::string> PathGalleryID(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                         std::string_view name, std::string_view prefix, std::string_view noun) {
  std::string id = r.PathValue(name);
  if (ValidGalleryID(prefix, id)) return id;
  httpserver::WriteError(w, 404, "not_found", "no such " + std::string(noun));
  return std::nullopt;
}

}  // namespace tavrel::worker
