// The Mi Home provider's place in a build without the Mi Home client: it
// has the Mi Home provider's identity, is never signed in, lists no
// cameras (the not-signed-in error) and refuses every sign-in as not
// supported, so the routes answer as for a signed-out account.
#pragma once

#include <memory>

#include "provider/provider.h"

namespace tavrel::worker {

std::unique_ptr<provider::Provider> NewMiHomeStandIn();

}  // namespace tavrel::worker
