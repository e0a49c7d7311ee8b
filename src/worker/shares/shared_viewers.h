// What share changes need of the remote viewers' sessions, which are built
// with the admission of remote viewers: closing the sessions of one grant
// (or of every shared viewer) and counting a grant's live viewers. One small
// interface, so that feature plugs its registry in when it lands;
// NoSharedViewers stands in meanwhile (nothing open, nothing to close).
//
// Threads: any. CloseShared takes the viewer registry's lock: callers may
// hold the grant lock (lock order: grant lock, then the registry's) but
// never the registry's.
#pragma once

#include <string_view>

namespace tavrel::worker {

class SharedViewers {
 public:
  virtual ~SharedViewers() = default;
  // Closes the live sessions bound to the grant; every shared viewer's
  // when grant_id is empty.
  virtual void CloseShared(std::string_view grant_id) = 0;
  // The registered live viewers whose grant view is bound to the grant.
  virtual int ViewersOnline(std::string_view grant_id) = 0;
};

class NoSharedViewers final : public SharedViewers {
 public:
  void CloseShared(std::string_view) override {}
  int ViewersOnline(std::string_view) override { return 0; }
};

}  // namespace tavrel::worker
