#include "worker/people/gallery_id.h"

namespace tavrel::worker {

bool ValidGalleryID(std::string_view prefix, std::string_view id) {
  // The family group keeps the id it was first made with.
  if (prefix == "grp" && id == "grp_family") return true;
  if (prefix != "per" && prefix != "grp" && prefix != "smp" && prefix != "job") return false;
  if (id.size() != prefix.size() + 1 + 16 || id.substr(0, prefix.size()) != prefix || id[prefix.size()] != '_') {
    return false;
  }
  for (char c : id.substr(prefix.size() + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tavrel::worker
