// Test helper: a store with cameras and grants signed by an owner key, as
// the sharing routes would leave them.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "sharing/grant.h"
#include "sharing/test_signer.h"
#include "store/cameras.h"
#include "store/sharing.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/owner/ownerkey.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker::testing {

inline constexpr std::string_view kWorkerId = "0123456789abcdef0123456789abcdef";

// The stored row of a grant signed by the owner's key, active.
inline store::StoredGrant SignedRow(const sharing::Grant& g, const sharing::testing::TestKey& owner,
                                    int64_t received_ms) {
  base::Bytes token = g.Body();
  base::Bytes sig = owner.SignRaw(token);
  token.insert(token.end(), sig.begin(), sig.end());
  return store::StoredGrant{.id = g.id,
                            .account_id = g.account_id,
                            .version = g.version,
                            .account_key = g.account_key,
                            .blob = base::Base64UrlEncode(token),
                            .not_after = g.not_after,
                            .state = "active",
                            .issued_ms = g.issued_at * 1000,
                            .received_ms = received_ms};
}

// A route pattern's path with {did} as given and every other wildcard
// "x1".
inline std::string FilledPath(std::string_view pattern, const std::string& did) {
  std::string path = std::regex_replace(std::string(pattern), std::regex("\\{did\\}"), did);
  return std::regex_replace(path, std::regex("\\{[a-z_]+\\}"), "x1");
}

// One request on a listener's mux from a client certificate's key (none:
// no certificate).
inline httpserver::ResponseRecorder ServeKeyed(const httpserver::Mux& mux, std::string_view method,
                                               const std::string& path, const base::Bytes& key) {
  httpserver::Request r;
  r.method = std::string(method);
  r.target = r.path = path;
  r.client_key = key;
  httpserver::ResponseRecorder w;
  mux.Prepare(r);
  mux.Serve(w, r);
  return w;
}

class GrantFixture {
 public:
  GrantFixture() : clock(1'700'000'000'000), store(store::Store::Open(dir / "data")) {
    ctx = ViewerContext{store.get(), base::Zone(), &clock};
    owner.PublishDevice(std::make_shared<const base::Bytes>(owner_key.Public()));
  }

  void AddCamera(const std::string& did, bool enabled = true) {
    store::SyncCameras(*store, {store::Camera{.did = did, .name = did, .provider = "rtsp", .enabled = true}},
                       clock.NowMs() / 1000);
    store::CameraUpdate u;
    u.enabled = enabled;
    store::UpdateCamera(*store, did, u, clock.NowMs() / 1000);
  }

  // A grant for the viewer's key, signed by the owner and stored active.
  sharing::Grant Share(const base::Bytes& viewer, std::vector<std::string> cameras, std::vector<std::string> perms,
                       std::string id = "g1", uint32_t version = 1) {
    sharing::Grant g;
    g.id = std::move(id);
    g.version = version;
    g.worker_id = std::string(kWorkerId);
    g.account_id = "viewer-1";
    g.account_key = viewer;
    g.cameras = std::move(cameras);
    g.perms = std::move(perms);
    g.issued_at = clock.NowMs() / 1000;
    Store(g);
    return g;
  }

  void Store(const sharing::Grant& g) { store::PutGrant(*store, SignedRow(g, owner_key, clock.NowMs())); }

  testkit::TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<store::Store> store;
  ViewerContext ctx;
  sharing::testing::TestKey owner_key;
  OwnerKeys owner;
};

}  // namespace tavrel::worker::testing
