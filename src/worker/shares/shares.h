// The sharing service: share grants and revocations the owner hands in
// (by the API or through the cloud), camera groups, the view log of shared
// viewers and the viewer registry every live session is tracked in. It
// binds the grant, view-log and camera-group routes.
//
// It owns the grant lock and the registry. What it needs of the hub comes
// in SharesOptions: the store, the clock, what grant views read, the
// owner's keys, the journal and the cameras' streams. Everything given must
// outlive the service.
//
// Threads: any. Lock order: the grant lock, then the shared viewers'
// (the registry's lock, then the sessions' own when they close); nothing
// here is called with another service's lock held.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "httpserver/handler.h"
#include "sharing/grant.h"
#include "worker/shares/grantview.h"
#include "worker/shares/viewer_registry.h"

namespace tavrel::live {
class Stream;
}
namespace tavrel::store {
struct StoredGrant;
}

namespace tavrel::worker {

class RouteBindings;
class OwnerKeys;

// A camera's stream for a quality, as the cameras hand it out; throws
// live::StreamError.
using StreamSource = std::function<std::shared_ptr<live::Stream>(const std::string& did, const std::string& quality)>;

struct SharesOptions {
  store::Store* store = nullptr;  // grants, groups, the view log
  base::Clock* clock = nullptr;
  ViewerContext viewers;             // what grant views read
  const OwnerKeys* owner = nullptr;  // paired while it holds a device key; its signers sign documents
  std::string worker_id;             // documents must name this hub
  // The registry's tracking tasks run here until their session is done.
  ViewerRegistry::StartTask start;
  // Appends to the admin journal (level empty); never throws.
  std::function<void(std::string_view action, std::string_view via, std::vector<std::string> detail)> journal;
  // Records a system event without a camera; never throws.
  std::function<void(std::string_view kind, std::string_view detail)> system_event;
  // The cameras' streams, which shared viewers see through their grant.
  StreamSource source;
};

// What the admission of remote viewers (remote/) needs of sharing.
class ShareAccess {
 public:
  virtual ~ShareAccess() = default;
  // Every open live session with its viewer.
  virtual ViewerRegistry& Registry() = 0;
  // A shared viewer's stream source: the cameras', for cameras the view
  // allows while it is usable; else camera_not_found "not shared with
  // this viewer".
  virtual StreamSource SharedSource(std::shared_ptr<const GrantView> view) = 0;
  // The view-log hook of a shared viewer's session: given a camera, opens
  // a row and returns the function that ends it (its first call only).
  virtual std::function<std::function<void()>(const std::string&)> WatchFor(std::shared_ptr<const GrantView> view) = 0;
  // A "grant" or "revoke" message of the cloud; refusals are logged only.
  virtual void GrantMessage(std::string_view kind, std::string_view share_id, std::string_view document) = 0;
};

class Shares final : public ShareAccess {
 public:
  explicit Shares(SharesOptions options);
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  // Binds the grant, view-log and camera-group routes; it must outlive the
  // table.
  void BindRoutes(RouteBindings& b);

  ViewerRegistry& Registry() override { return *registry_; }
  const std::shared_ptr<ViewerRegistry>& RegistryPtr() const { return registry_; }
  // What share changes close and count: the registry, unless a test or
  // another feature replaced it (before the hub runs).
  SharedViewers& Shared() { return *shared_; }
  void SetSharedViewers(std::shared_ptr<SharedViewers> shared) { shared_ = std::move(shared); }

  // Takes a grant document under the grant lock (see sharing.h): the grant
  // and whether an active row of it was there before (the same document
  // again, or an older version now replaced, whose sessions are closed).
  // Throws GrantError for a refusal, or the store's error.
  std::pair<sharing::Grant, bool> ApplyGrant(std::string_view document, std::string_view share_id);
  // Stores the revocation's tombstone and closes the grant's sessions;
  // throws as ApplyGrant.
  sharing::Revocation ApplyRevocation(std::string_view document, std::string_view share_id);
  // The grant object of a stored row; the grant's own members only while
  // paired and the document verifies with the owner's keys.
  json::Json GrantJson(const store::StoredGrant& row);
  void GrantMessage(std::string_view kind, std::string_view share_id, std::string_view document) override;

  // Closes the shared viewers' sessions whose grant is no longer usable
  // now: the upkeep's step. How many.
  size_t CloseUnusableShares();
  // The sharing upkeep, a periodic round (hub/periodic.h): the first ends
  // the view-log rows an earlier run left open, each closes the sessions
  // of unusable shares. The wait until the next.
  std::optional<base::Millis> Tick(bool first);
  std::function<std::function<void()>(const std::string&)> WatchFor(std::shared_ptr<const GrantView> view) override;
  StreamSource SharedSource(std::shared_ptr<const GrantView> view) override;

  void HandleGrants(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGrantPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGrantRevoke(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleViewLog(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraGroups(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraGroupCreate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraGroup(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraGroupUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCameraGroupDelete(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  bool Paired() const;
  // Checks a document for this hub's owner: 409 not_paired, 422 bad_grant
  // (too long, malformed), 403 bad_signature, 422 wrong_worker, each as
  // GrantError; parse is ParseGrantWith or ParseRevocationWith.
  template <typename Document>
  Document ParseOwned(std::string_view document, Document (*parse)(std::string_view, const std::vector<base::Bytes>&));

  SharesOptions opts_;
  // The grant lock: serialises the read-compare-write of grant rows.
  std::mutex grant_mu_;
  std::shared_ptr<ViewerRegistry> registry_;
  std::shared_ptr<SharedViewers> shared_;  // set before the hub runs, then only read
};

}  // namespace tavrel::worker
