#include "httpserver/camera_ids.h"

#include <algorithm>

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
  auto first = std::find_if(values.begin(), values.end(), [](const auto& kv) { return kv.first == "did"; });
  if (first == values.end() || first->second.empty()) return;
  auto [id, ok] = camid::Normalize(first->second);
  if (!ok || id == first->second) return;
  std::erase_if(values, [](const auto& kv) { return kv.first == "did"; });
  values.emplace_back("did", std::move(id));
  r.query = EncodeQuery(values);
}

}  // namespace tavrel::httpserver
