// The viewer registry: every open live session with the viewer it serves,
// local or remote, from its opening until it is done. Share changes close
// shared viewers' sessions through it, the grant objects count their
// viewers with it, and a changed owner account closes the remote owner
// sessions whose key no longer counts.
//
// Threads: any. One lock of its own guards the table; it may be taken
// under the grant lock (lock order: grant lock, then this), never the other
// way round. Sessions are closed only after it is released, and the
// predicates given to CloseWhere run under it (they may read the store but
// must not call back here).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "worker/shares/shared_viewers.h"
#include "worker/shares/viewer_entry.h"

namespace tavrel::live {
class RtcSession;
}

namespace tavrel::worker {

class ViewerRegistry final : public SharedViewers {
 public:
  // start runs a task until the session is done; the owner joins its
  // tasks at shutdown.
  using StartTask = std::function<void(std::function<void(std::stop_token)>)>;
  explicit ViewerRegistry(StartTask start) : start_(std::move(start)) {}

  // Registers the session (replacing an entry of the same session) and
  // removes it once the session is done.
  void Track(const std::shared_ptr<live::RtcSession>& session, ViewerEntry entry);
  // Closes with "closed" every session whose entry the predicate selects;
  // how many.
  size_t CloseWhere(const std::function<bool(const ViewerEntry&)>& select);

  // SharedViewers: every shared viewer's session of the grant (of any
  // grant when empty), and their count.
  void CloseShared(std::string_view grant_id) override;
  int ViewersOnline(std::string_view grant_id) override;
  size_t Size();
  // The entry of a session, nullopt when it is not (or no longer) tracked.
  std::optional<ViewerEntry> EntryOf(const std::shared_ptr<live::RtcSession>& session);

 private:
  StartTask start_;
  std::mutex mu_;
  std::map<std::shared_ptr<live::RtcSession>, ViewerEntry> viewers_;  // guarded by mu_
};

}  // namespace tavrel::worker
