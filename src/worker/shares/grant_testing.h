// Test helper: a store with cameras and grants signed by an owner key, as
// the sharing routes would leave them, also for the built tavrel serving
// an owner account and its share viewers.
#pragma once

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "httpserver/mux.h"
#include "httpserver/recorder.h"
#include "sharing/grant.h"
#include "sharing/test_signer.h"
#include "store/cameras.h"
#include "store/sharing.h"
#include "store/store.h"
#include "testkit/certs.h"
#include "testkit/tempdir.h"
#include "worker/owner/owner_testing.h"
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

// A grant "g1" (version 1) of `cameras` with `perms` for the viewer's key
// on the hub `worker_id`.
inline sharing::Grant ViewerGrant(std::string worker_id, base::Bytes viewer, std::vector<std::string> cameras,
                                  std::vector<std::string> perms, int64_t issued_at) {
  sharing::Grant g;
  g.id = "g1";
  g.version = 1;
  g.worker_id = std::move(worker_id);
  g.account_id = "viewer-1";
  g.account_key = std::move(viewer);
  g.cameras = std::move(cameras);
  g.perms = std::move(perms);
  g.issued_at = issued_at;
  return g;
}

// Pairs the data directory of a hub not started yet with `device` as the
// owner's device key (which signs shares) and `account`'s certificate key
// as the owner account's, which is the owner on the API listener as well.
inline void PairOwnerAccount(const std::filesystem::path& data_dir, const sharing::testing::TestKey& device,
                             const testkit::Cert& account) {
  auto s = store::Store::Open(data_dir);
  store::UpdatePairing(*s,
                       [&](store::Pairing& p) {
                         p.paired = true;
                         p.owner_public_key = device.Public();
                       },
                       {{"owner_account_key", base::Base64Encode(CertPoint(account))}, {"owner_account_id", "acct"}});
}

// A live-view share of `cameras` for `viewer`'s certificate key, signed by
// `device`, stored into the data directory of the running hub `worker_id`
// as the sharing routes would.
inline void StoreLiveShare(const std::filesystem::path& data_dir, const std::string& worker_id,
                           const sharing::testing::TestKey& device, const testkit::Cert& viewer,
                           std::vector<std::string> cameras) {
  auto s = store::Store::Open(data_dir);
  store::PutGrant(*s, SignedRow(ViewerGrant(worker_id, CertPoint(viewer), std::move(cameras), {"live"}, 1'700'000'000),
                                device, 1'700'000'000'000));
}

// A route pattern's path with {did} as given and every other wildcard
// "x1".
inline std::string FilledPath(std::string_view pattern, const std::string& did) {
  std::string path = std::regex_replace(std::string(pattern), std::regex("\\{did\\}"), did);
  return std::regex_replace(path, std::regex("\\{[a-z_]+\\}"), "x1");
}

// One request on a listener's mux from a client certificate's key (none:
// no certificate), with a JSON body when one is given.
inline httpserver::ResponseRecorder ServeKeyed(const httpserver::Mux& mux, std::string_view method,
                                               const std::string& path, const base::Bytes& key,
                                               const std::string& body = "") {
  httpserver::Request r;
  r.method = std::string(method);
  r.target = path;
  r.path = path.substr(0, path.find('?'));  // the path may carry a query
  if (r.path.size() < path.size()) r.query = path.substr(r.path.size() + 1);
  r.client_key = key;
  if (!body.empty()) r.headers.Set("Content-Type", "application/json");
  const uint64_t limit = mux.Prepare(r);
  r.SetBody(body, body.size() > limit);
  httpserver::ResponseRecorder w;
  mux.Serve(w, r);
  return w;
}

// Stores an active grant `id` (version) of `cameras` with `perms` for the
// viewer's key on this test hub, signed by the owner's key.
inline sharing::Grant PutViewerGrant(store::Store& s, const sharing::testing::TestKey& owner, const base::Bytes& viewer,
                                     std::vector<std::string> cameras, std::vector<std::string> perms, std::string id,
                                     int64_t now_ms, uint32_t version = 1) {
  sharing::Grant g = ViewerGrant(std::string(kWorkerId), viewer, std::move(cameras), std::move(perms), now_ms / 1000);
  g.id = std::move(id);
  g.version = version;
  store::PutGrant(s, SignedRow(g, owner, now_ms));
  return g;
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
    return PutViewerGrant(*store, owner_key, viewer, std::move(cameras), std::move(perms), std::move(id), clock.NowMs(),
                          version);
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
