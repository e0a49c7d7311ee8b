#pragma once

#include "httpserver/request.h"

namespace tavrel::httpserver {

// Brings the camera id of the path value {did} and of the query key "did"
// to canonical form in place. An id that does not normalise stays as sent;
// a rewritten query keeps every "did" (a repeat is the handler's to refuse)
// and is re-encoded in the standard form encoding.
void NormalizeCameraIds(Request& r);

}  // namespace tavrel::httpserver
