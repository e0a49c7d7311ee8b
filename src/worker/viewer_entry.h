// Who watches a live session, as the viewer registry records it, and the
// one test of whether two requests come from the same party.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "worker/grantview.h"

namespace tavrel::worker {

struct ViewerEntry {
  std::string kind;  // "owner" or "shared"
  std::string name;  // "owner" or the owner's device name, or the grant's account id
  int64_t since_ms = 0;
  std::shared_ptr<const GrantView> view;  // none for the owner
  bool cloud_owner = false;               // an owner session that came through the cloud
  base::Bytes offer_key;                  // the owner key that signed that session's offer
};

// The tag of a remote owner's session: the owner key that signed its offer.
// (A shared viewer's session, local or remote, is tagged with its
// GrantView; a local owner's session has no tag.)
struct OwnerSession {
  base::Bytes key;
};

// Both none (the owner), or two views whose grants carry the same account
// id: one party, which may see the other's sessions.
bool SamePlaybackViewer(const GrantView* a, const GrantView* b);

}  // namespace tavrel::worker
