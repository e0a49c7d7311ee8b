// Admission of remote owners and viewers through the cloud, the view log
// of shared viewers, the cloud's share messages and the sharing upkeep.
#include <atomic>
#include <set>

#include "base/log.h"
#include "base/names.h"
#include "base/text.h"
#include "cloud/remote_sessions.h"
#include "live/rtc_errors.h"
#include "sharing/errors.h"
#include "sharing/viewer.h"
#include "store/sharing.h"
#include "worker/hub/localviewer.h"
#include "worker/shares/sharing.h"
#include "worker/shares/viewer_registry.h"
#include "worker/worker.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kViewLogKeepMs = int64_t{90} * 24 * 3600 * 1000;
constexpr auto kUpkeepPeriod = std::chrono::seconds(30);

cloud::AccessError Forbidden() { return cloud::AccessError("forbidden", "this account may not view this mini PC"); }
cloud::AccessError AccountKeyRequired() {
  return cloud::AccessError("account_key_required",
                            "sign with the account key: open Tavrelon on another device of the account to allow "
                            "this one");
}

}  // namespace

std::function<std::shared_ptr<live::Stream>(const std::string&, const std::string&)> Worker::SharedSource(std::shared_ptr<const GrantView> view) {
  // Asked for every camera the session points at, so a share revoked,
  // narrowed, expired or out of its schedule shows at the next pointing.
  return [this, view = std::move(view)](const std::string& did, const std::string& quality) {
    if (!view->Valid(clock_.NowMs()) || !view->Allows(did)) {
      throw live::StreamError(std::string(live::kCodeCameraNotFound), "not shared with this viewer");
    }
    return Source(did, quality);
  };
}

cloud::Access Worker::Authorize(const cloud::ViewerOffer& offer) {
  const int64_t now = clock_.NowMs();
  const std::string linked_account = LinkedAccount();
  if (!linked_account.empty() && offer.account_id == linked_account) {
    if (!Paired()) throw cloud::AccessError("owner_changed", "this mini PC is waiting for a new owner");
    base::Bytes key = OwnerOffer(now, offer);
    cloud::Access access;
    access.owner = true;
    access.tag = std::make_shared<OwnerSession>(OwnerSession{key});
    const std::string name = offer.device_name.empty() ? "owner" : offer.device_name;
    access.opened = [this, name, now, key](const std::shared_ptr<live::RtcSession>& s) {
      registry_->Track(s, ViewerEntry{"owner", name, now, nullptr, true, key, true});
    };
    return access;
  }
  if (offer.account_id.empty() || offer.viewer_sig.empty() || offer.session.empty()) throw Forbidden();

  std::shared_ptr<const GrantView> view = ViewerGrant(now, offer);
  const std::string device(base::Trim(offer.device_name));
  if (!device.empty() && base::ValidUserName(device)) {
    try {
      store::SeenDevice(*store_, view->Current().id, device, now);
    } catch (const std::exception&) {
      // Only a name for the owner's list of devices.
    }
  }
  cloud::Access access;
  access.source = SharedSource(view);
  access.filter = view;
  access.watch = WatchFor(view);
  access.tag = std::const_pointer_cast<GrantView>(view);
  access.opened = [this, view, now](const std::shared_ptr<live::RtcSession>& s) {
    registry_->Track(s, ViewerEntry{"shared", view->Current().account_id, now, view, false, {}, true});
  };
  return access;
}

base::Bytes Worker::OwnerOffer(int64_t now_ms, const cloud::ViewerOffer& offer) {
  if (offer.viewer_sig.empty()) throw AccountKeyRequired();
  sharing::ViewerSig sig;
  try {
    sig = sharing::ParseViewerSig(offer.viewer_sig);
  } catch (const std::exception&) {
    throw Forbidden();
  }
  const int64_t now_s = now_ms / 1000;
  if (offer.session.empty() || std::abs(sig.unix_s - now_s) > sharing::kViewerSigWindowS) {
    throw Forbidden();
  }
  // The account key and the paired device's key; while no account key is
  // set, also the owner's listed devices: the account match alone admits
  // nobody.
  std::vector<base::Bytes> keys;
  if (const auto account = owner_keys_.Account()) {
    keys.push_back(account->key);
    if (auto device = owner_keys_.Device()) keys.push_back(*device);
  } else {
    keys = owner_keys_.Signers();  // the device key, then the listed devices'
  }
  const auto message = [&](int64_t unix_s) {
    return sharing::OfferMessage(offer.session, WorkerId(), unix_s, offer.sdp);
  };
  for (const auto& key : keys) {
    try {
      sharing::CheckViewerSig(offer.viewer_sig, key, now_ms, message);
    } catch (const std::exception&) {
      continue;
    }
    // Verified first: a forged offer never burns an id.
    if (!seen_offers_.Fresh(offer.session, now_ms)) throw Forbidden();
    return key;
  }
  throw AccountKeyRequired();
}

std::shared_ptr<const GrantView> Worker::ViewerGrant(int64_t now_ms, const cloud::ViewerOffer& offer) {
  const auto message = [&](int64_t unix_s) {
    return sharing::OfferMessage(offer.session, WorkerId(), unix_s, offer.sdp);
  };
  // Oldest grant first; an expired or foreign one is passed over.
  for (auto& view : UsableGrants(viewers_, owner_keys_, WorkerId(), offer.account_id, offer.session)) {
    if (view->Current().account_id != offer.account_id) continue;
    try {
      sharing::CheckViewerSig(offer.viewer_sig, view->Current().account_key, now_ms, message);
    } catch (const std::exception&) {
      continue;
    }
    if (!seen_offers_.Fresh(offer.session, now_ms)) break;
    return view;
  }
  throw Forbidden();
}

std::function<std::function<void()>(const std::string&)> Worker::WatchFor(std::shared_ptr<const GrantView> view) {
  return [this, view = std::move(view)](const std::string& did) -> std::function<void()> {
    int64_t row = 0;
    try {
      row = store::StartView(*store_, view->Current().id, view->Current().account_id, did, view->Session(),
                             clock_.NowMs());
    } catch (const std::exception& e) {
      log::Warn("view log not written", {{"kind", KindOf(e)}});
      return [] {};
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    return [this, row, ended] {
      if (ended->exchange(true)) return;
      try {
        store::EndView(*store_, row, clock_.NowMs());
      } catch (const std::exception& e) {
        log::Warn("view log not written", {{"kind", KindOf(e)}});
      }
    };
  };
}

std::optional<std::vector<cloud::RelayCamera>> Worker::CamerasFor(const std::string& account_id) {
  {
    std::lock_guard lock(mu_);
    if (link_ && !account_id.empty() && account_id == link_->account_id) return std::nullopt;
  }
  std::set<std::string> shared;
  for (const auto& view : UsableGrants(viewers_, owner_keys_, WorkerId(), account_id, "relay")) {
    if (view->Current().account_id != account_id) continue;
    for (auto& did : view->Cameras()) shared.insert(std::move(did));
  }
  std::vector<cloud::RelayCamera> out;
  if (shared.empty()) return out;
  for (const auto& c : RelayCameras()) {
    if (shared.contains(c.did)) out.push_back(c);
  }
  return out;
}

void Worker::GrantMessage(std::string_view kind, std::string_view share_id, std::string_view document) {
  try {
    if (kind == "revoke" && document.empty()) {
      if (share_id.empty()) return;
      store::RevokedShare revoked;
      {
        std::lock_guard lock(grant_mu_);
        revoked = store::RevokeShare(*store_, share_id, clock_.NowMs());
      }
      for (const auto& id : revoked.ids) {
        shared_->CloseShared(id);
        if (!revoked.update_error) JournalEntry("revoke", "", "cloud", {id, "share removed by the cloud"});
      }
      if (revoked.update_error) std::rethrow_exception(revoked.update_error);
    } else if (kind == "revoke") {
      ApplyRevocation(document, share_id);
    } else {
      ApplyGrant(document, share_id);
    }
  } catch (const GrantError& e) {
    log::Warn("grant from the cloud not taken", {{"kind", std::string(kind)}, {"code", e.code()}});
  } catch (const std::exception&) {
    log::Warn("grant from the cloud not taken", {{"kind", std::string(kind)}, {"code", "internal"}});
  }
}

size_t Worker::CloseUnusableShares() {
  const int64_t now = clock_.NowMs();
  return registry_->CloseWhere([now](const ViewerEntry& e) { return e.view && !e.view->Valid(now); });
}

std::optional<base::Millis> Worker::SharingTick(bool first) {
  if (!first) {
    CloseUnusableShares();
    return kUpkeepPeriod;
  }
  const int64_t now = clock_.NowMs();
  try {
    // No session outlives a restart: rows left open end now.
    store::EndAllViews(*store_, now, now - kViewLogKeepMs);
  } catch (const std::exception& e) {
    log::Warn("view log not closed", {{"kind", KindOf(e)}});
  }
  return kUpkeepPeriod;
}

}  // namespace tavrel::worker
