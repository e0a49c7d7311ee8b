#include "worker/shares/viewer_registry.h"

#include <vector>

#include "live/rtc_session.h"

namespace tavrel::worker {
namespace {

bool OfGrant(const ViewerEntry& e, std::string_view grant_id) {
  return e.view && (grant_id.empty() || e.view->Current().id == grant_id);
}

}  // namespace

void ViewerRegistry::Track(const std::shared_ptr<live::RtcSession>& session, ViewerEntry entry) {
  {
    std::lock_guard lock(mu_);
    viewers_[session] = std::move(entry);
  }
  start_([this, weak = std::weak_ptr<live::RtcSession>(session)](std::stop_token stop) {
    auto s = weak.lock();
    if (!s) return;
    // A stopped wait (shutdown) removes the entry too: nothing reads it then.
    s->Done().Wait(stop);
    std::lock_guard lock(mu_);
    viewers_.erase(s);
  });
}

size_t ViewerRegistry::CloseWhere(const std::function<bool(const ViewerEntry&)>& select) {
  std::vector<std::shared_ptr<live::RtcSession>> selected;
  {
    std::lock_guard lock(mu_);
    for (const auto& [session, entry] : viewers_) {
      if (select(entry)) selected.push_back(session);
    }
  }
  for (const auto& s : selected) s->CloseFor("closed");
  return selected.size();
}

void ViewerRegistry::CloseShared(std::string_view grant_id) {
  CloseWhere([grant_id](const ViewerEntry& e) { return OfGrant(e, grant_id); });
}

int ViewerRegistry::ViewersOnline(std::string_view grant_id) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [session, entry] : viewers_) n += OfGrant(entry, grant_id) ? 1 : 0;
  return n;
}

std::optional<ViewerEntry> ViewerRegistry::EntryOf(const std::shared_ptr<live::RtcSession>& session) {
  std::lock_guard lock(mu_);
  auto it = viewers_.find(session);
  if (it == viewers_.end()) return std::nullopt;
  return it->second;
}

size_t ViewerRegistry::Size() {
  std::lock_guard lock(mu_);
  return viewers_.size();
}

}  // namespace tavrel::worker
