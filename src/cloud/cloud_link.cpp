#include "cloud/cloud_link.h"

#include "base/files.h"
#include "base/json.h"

namespace tavrel::cloud {

std::optional<CloudLink> LoadCloudLink(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  json::ObjectReader r(json::Parse(*text));
  CloudLink link;
  link.url = r.Optional<std::string>("url").value_or("");
  link.worker_id = r.Optional<std::string>("worker_id").value_or("");
  link.account_id = r.Optional<std::string>("account_id").value_or("");
  return link;
}

void SaveCloudLink(const std::filesystem::path& path, const CloudLink& link) {
  json::OrderedJson doc = {{"url", link.url}, {"worker_id", link.worker_id}, {"account_id", link.account_id}};
  base::MakeParentDir(path);
  base::WriteFileAtomic(path, doc.dump(2));
}

}  // namespace tavrel::cloud
