#include "actions/cloud_notifier.h"

namespace tavrel::actions {

void UploadPicture(const cloud::Cloud& cloud, const std::string& key_id, const base::Bytes& sealed) {
  cloud.Do("PUT", "/snapshots/" + key_id, "application/octet-stream", std::string(base::AsText(sealed)));
}

}  // namespace tavrel::actions
