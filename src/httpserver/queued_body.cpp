#include "httpserver/queued_body.h"

namespace tavrel::httpserver {

bool QueuedBody::Write(std::string_view data) {
  if (closed_) return false;
  std::unique_lock lock(backlog_->mu);
  backlog_->cv.wait(lock, [&] { return backlog_->gone || backlog_->bytes <= kBacklog; });
  if (backlog_->gone) return false;
  if (!send_ || data.empty()) return true;
  backlog_->bytes += data.size();
  lock.unlock();
  bool queued = send_(data, [b = backlog_, n = data.size()](bool ok) {
    std::lock_guard lock(b->mu);
    b->bytes -= n;
    if (!ok) b->gone = true;
    b->cv.notify_all();
  });
  if (queued) return true;
  lock.lock();
  backlog_->gone = true;
  return false;
}

void QueuedBody::Close() {
  if (std::exchange(closed_, true)) return;
  end_();
}

}  // namespace tavrel::httpserver
