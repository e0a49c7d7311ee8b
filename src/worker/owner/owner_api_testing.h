// Test helper: the API fixture of api_testing.h on a hub paired with an
// in-process owner key, with a recorder in place of the shared viewers'
// sessions, and share documents signed as the owner's app signs them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sharing/grant.h"
#include "sharing/test_signer.h"
#include "store/cameras.h"
#include "worker/hub/api_testing.h"
#include "worker/shares/shared_viewers.h"
#include "worker/shares/shares.h"

namespace tavrel::worker {

// Records CloseShared calls; ViewersOnline answers from a table.
class RecordingViewers final : public SharedViewers {
 public:
  void CloseShared(std::string_view grant_id) override {
    std::lock_guard lock(mu_);
    closed_.emplace_back(grant_id);
  }
  int ViewersOnline(std::string_view grant_id) override {
    std::lock_guard lock(mu_);
    auto it = online_.find(std::string(grant_id));
    return it == online_.end() ? 0 : it->second;
  }
  // The grant ids closed since the last call ("" for every shared viewer).
  std::vector<std::string> TakeClosed() {
    std::lock_guard lock(mu_);
    return std::exchange(closed_, {});
  }
  void SetOnline(const std::string& grant_id, int n) {
    std::lock_guard lock(mu_);
    online_[grant_id] = n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> closed_;
  std::map<std::string, int> online_;
};

// body || signature as unpadded base64url: the document the app hands in.
template <typename Key>
std::string SignedDocument(const base::Bytes& body, const Key& key) {
  base::Bytes token = body;
  const base::Bytes sig = key.SignDer(body);
  token.insert(token.end(), sig.begin(), sig.end());
  return base::Base64UrlEncode(token);
}

class PairedApiTest : public CameraApiTest {
 public:
  void SetUp() override {
    Pair(owner_.Public());
    CameraApiTest::SetUp();
    worker_->shares().SetSharedViewers(viewers_);
  }

  // A new worker over the same data directory (reads the store afresh).
  void Restart() {
    mux_.reset();
    worker_.reset();
    CameraApiTest::SetUp();
    worker_->shares().SetSharedViewers(viewers_);
  }
  void Unpair() {
    mux_.reset();
    worker_.reset();
    store::UpdatePairing(*store::Store::Open(dir_ / "data"), [](store::Pairing& p) { p = store::Pairing{}; });
    Restart();
  }

  // The pairing row of a hub paired with the key, as pairing leaves it.
  void Pair(const base::Bytes& key) {
    auto s = store::Store::Open(dir_ / "data");
    store::UpdatePairing(*s, [&](store::Pairing& p) {
      p.paired = true;
      p.owner_public_key = key;
      p.owner_name = "Anna's phone";
      p.paired_at = 1'700'000'000;
    });
  }

  // A grant of this hub for a viewer key, version and cameras as given.
  sharing::Grant Grant(const std::string& id, uint32_t version, std::vector<std::string> cameras = {"rtsp:porch"}) {
    sharing::Grant g;
    g.id = id;
    g.version = version;
    g.worker_id = worker_->WorkerId();
    g.account_id = "viewer-1";
    g.account_key = viewer_.Public();
    g.cameras = std::move(cameras);
    g.perms = {"live"};
    g.issued_at = 1'700'000'100;
    return g;
  }
  sharing::Revocation Revocation(const std::string& id, uint32_t version) {
    return sharing::Revocation{id, version, worker_->WorkerId(), 1'700'000'200};
  }
  ApiReply PostDocument(const std::string& path, const std::string& document) {
    return Call("POST", path, json::Dump(json::Json{{"blob", document}}));
  }
  ApiReply PostGrant(const sharing::Grant& g) { return PostDocument("/v1/grants", SignedDocument(g.Body(), owner_)); }
  ApiReply PostRevocation(const sharing::Revocation& v) {
    return PostDocument("/v1/grants/revocations", SignedDocument(v.Body(), owner_));
  }

  // A camera row the groups and grants can name.
  void PutCamera(const std::string& did) {
    store::SyncCameras(worker_->store(), {store::Camera{.did = did, .name = did, .provider = "rtsp", .enabled = true}},
                       1);
    store::UpdateCamera(worker_->store(), did, {.enabled = true}, 1);
  }

  sharing::testing::TestKey owner_;
  sharing::testing::TestKey viewer_;
  std::shared_ptr<RecordingViewers> viewers_ = std::make_shared<RecordingViewers>();
};

}  // namespace tavrel::worker
