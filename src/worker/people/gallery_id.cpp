#include "worker/people/gallery_id.h"

#include "worker/ruleset/event_access.h"

namespace tavrel::worker {

bool ValidGalleryID(std::string_view prefix, std::string_view id) {
  // The family group keeps the id it was first made with.
  if (prefix == "grp" && id == "grp_family") return true;
  if (prefix != "per" && prefix != "grp" && prefix != "smp" && prefix != "job") return false;
  return GeneratedID(prefix, id);
}

}  // namespace tavrel::worker
