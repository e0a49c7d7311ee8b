#include "httpserver/camera_ids.h"

#include "camid/camid.h"
#include "httpserver/query.h"

namespace tavrel::httpserver {

void NormalizeCameraIds(Request& r) {
  if (std::string did = r.PathValue("did"); !did.empty()) {
    auto [id, ok] = camid::Normalize(did);
    if (ok && id != did) r.SetPathValue("did", std::move(id));
  }
  if (r.query.find("did=") == std::string::npos) return;
  QueryValues values = ParseQuery(r.query);
  // Every value is rewritten and none dropped: a repeated "did" must still
  // reach the handler, which refuses it, rather than be answered for one.
  bool changed = false;
  for (auto& [key, value] : values) {
    if (key != "did" || value.empty()) continue;
    auto [id, ok] = camid::Normalize(value);
    if (!ok || id == value) continue;
    value = std::move(id);
    changed = true;
  }
  if (!changed) return;
  r.query = EncodeQuery(values);
}

}  // namespace tavrel::httpserver
