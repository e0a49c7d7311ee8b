// The two forms of one camera: the store's row and the record providers and
// the stream layer speak, converted in one place.
#pragma once

#include <string_view>

#include "provider/provider.h"
#include "store/cameras.h"

namespace tavrel::worker {

// did, name (the provider's, not the custom one), model, mac, ip, region;
// online false, firmware empty.
provider::Camera LiveCamera(const store::Camera& row);
// The row a refresh writes for a reported camera of the provider; the
// owner's settings are left at their defaults (the store keeps them).
store::Camera RowOf(const provider::Camera& camera, std::string_view provider_id);

}  // namespace tavrel::worker
