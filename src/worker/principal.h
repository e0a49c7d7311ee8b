// Who is calling: every request of the API listener, the data channel and
// the admin socket carries exactly one principal, stamped by its entry
// point before the route's step runs. A request without one reaches no
// handler.
#pragma once

#include <memory>

namespace tavrel::worker {

class GrantView;

enum class Role {
  kOwner,   // the owner's device, account or a registered device
  kShared,  // a viewer through a share grant
  kAdmin,   // the admin socket on this machine, and nothing else
};

// Credential kinds an owner's client key can hold.
enum class Credential { kNone, kDevice, kAccount, kRegistered };

struct Caller {
  Role role;
  Credential credential = Credential::kNone;  // owners on the API listener
  std::shared_ptr<const GrantView> view;      // shared viewers, never null for them
};

// Owner and admin hold every owner right; a shared viewer none.
inline bool IsOwner(const Caller* caller) {
  return caller != nullptr && (caller->role == Role::kOwner || caller->role == Role::kAdmin);
}

}  // namespace tavrel::worker
