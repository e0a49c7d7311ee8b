// The executor's cloud side: pushes and sealed pictures through the hub's
// cloud client.
#pragma once

#include <memory>
#include <string>

#include "actions/run.h"

namespace tavrel::actions {

// Notify is the client's POST of the push to "/notify".
class CloudNotifier : public Notifier {
 public:
  explicit CloudNotifier(std::shared_ptr<const cloud::Cloud> cloud) : cloud_(std::move(cloud)) {}
  void Notify(const Notification& push) const override { cloud_->Notify(push); }

 private:
  std::shared_ptr<const cloud::Cloud> cloud_;
};

// PUT of a sealed picture to "/snapshots/<key id>"; throws the client's errors.
void UploadPicture(const cloud::Cloud& cloud, const std::string& key_id, const base::Bytes& sealed);

}  // namespace tavrel::actions
