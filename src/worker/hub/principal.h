// Who is calling: every request of the API listener, the data channel and
// the admin socket carries exactly one principal, stamped by its entry
// point before the route's step runs. A request without one reaches no
// handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tavrel::worker {

class GrantView;

enum class Role {
  kOwner,   // the owner's device, account or a registered device
  kAdmin,   // the admin socket on this machine, and nothing else
  kViewer,  // a viewer through a share grant
  kGuest,   // a session's "api" channel whose caller proved no owner key
            // yet: the viewer and check-in read routes only
};

// Credential kinds an owner's client key can hold.
enum class Credential { kNone, kDevice, kAccount, kRegistered };

struct Caller {
  Role role;
  // kViewer: the camera ids its grant covers at this request; a viewer
  // reaches no other.
  std::vector<std::string> cameras = {};
  Credential credential = Credential::kNone;     // owners on the API listener
  std::shared_ptr<const GrantView> view = {};    // viewers through a share grant
  // Came over a session's "api" data channel: a viewer's common routes are
  // ViewerRoutes there, the local viewer routes on the listener.
  bool channel = false;
};

}  // namespace tavrel::worker
