// Who calls the API listener, and what each caller may call.
//
// ClassifyLocal stamps one principal on every request from the key of the
// client certificate (kept-alive connections included, so a revoked or
// expired share ends at the next request). AdmitCaller is the one step
// between the mux and every API handler: a request without a principal, or
// whose role may not call the route, is answered 403 before any handler
// runs; a shared viewer naming a camera outside the share gets 404.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "httpserver/handler.h"
#include "worker/owner/ownerkey.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {

// The stored grant a key's viewer holds, newest received first, verified
// with the owner's keys and usable now; none while unpaired or when the
// grants cannot be read.
std::shared_ptr<const GrantView> GrantForKey(const ViewerContext& ctx, const OwnerKeys& owner,
                                             std::string_view worker_id, std::span<const uint8_t> key);

// The views of the usable stored grants of an account ("" for every
// account), in store order (received first first), each verified with the
// owner's keys; none while unpaired or when the grants cannot be read.
std::vector<std::shared_ptr<const GrantView>> UsableGrants(const ViewerContext& ctx, const OwnerKeys& owner,
                                                           std::string_view worker_id, std::string_view account_id,
                                                           const std::string& session);

// Stamps the Caller of an API listener request: an owner with its
// credential, or a shared viewer with its view. Answers 403 and returns
// false otherwise (no certificate, no owner key, no usable grant).
bool ClassifyLocal(httpserver::ResponseWriter& w, httpserver::Request& r, const ViewerContext& ctx,
                   const OwnerKeys& owner, std::string_view worker_id);

// Whether the request's Caller may call its route (r.route); answers 403
// or 404 and returns false otherwise.
bool AdmitCaller(httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace tavrel::worker
