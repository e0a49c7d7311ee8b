// Admission of remote owners and viewers through the cloud, the view log
// of shared viewers, the cloud's share messages and the sharing upkeep.
#include "worker/remote/remote.h"

#include <set>

#include "base/log.h"
#include "base/names.h"
#include "base/text.h"
#include "cloud/identity.h"
#include "cloud/remote_sessions.h"
#include "live/rtc_errors.h"
#include "sharing/errors.h"
#include "sharing/viewer.h"
#include "store/sharing.h"
#include "worker/hub/localviewer.h"
#include "worker/owner/ownerkey.h"
#include "worker/shares/sharing.h"
#include "worker/shares/viewer_registry.h"

namespace tavrel::worker {
namespace {

cloud::AccessError Forbidden() { return cloud::AccessError("forbidden", "this account may not view this mini PC"); }
cloud::AccessError AccountKeyRequired() {
  return cloud::AccessError("account_key_required",
                            "sign with the account key: open Tavrelon on another device of the account to allow "
                            "this one");
}

}  // namespace

cloud::Access Remote::Authorize(const cloud::ViewerOffer& offer) {
  const int64_t now = opts_.clock->NowMs();
  const std::string linked_account = LinkedAccount();
  if (!linked_account.empty() && offer.account_id == linked_account) {
    if (!Paired()) throw cloud::AccessError("owner_changed", "this mini PC is waiting for a new owner");
    base::Bytes key = OwnerOffer(now, offer);
    cloud::Access access;
    access.owner = true;
    access.tag = std::make_shared<OwnerSession>(OwnerSession{key});
    const std::string name = offer.device_name.empty() ? "owner" : offer.device_name;
    access.opened = [this, name, now, key](const std::shared_ptr<live::RtcSession>& s) {
      opts_.shares->Registry().Track(s, ViewerEntry{"owner", name, now, nullptr, true, key, true});
    };
    return access;
  }
  if (offer.account_id.empty() || offer.viewer_sig.empty() || offer.session.empty()) throw Forbidden();

  std::shared_ptr<const GrantView> view = ViewerGrant(now, offer);
  const std::string device(base::Trim(offer.device_name));
  if (!device.empty() && base::ValidUserName(device)) {
    try {
      store::SeenDevice(*opts_.store, view->Current().id, device, now);
    } catch (const std::exception&) {
      // Only a name for the owner's list of devices.
    }
  }
  cloud::Access access;
  access.source = opts_.shares->SharedSource(view);
  access.filter = view;
  access.watch = opts_.shares->WatchFor(view);
  access.tag = std::const_pointer_cast<GrantView>(view);
  access.opened = [this, view, now](const std::shared_ptr<live::RtcSession>& s) {
    opts_.shares->Registry().Track(s, ViewerEntry{"shared", view->Current().account_id, now, view, false, {}, true});
  };
  return access;
}

base::Bytes Remote::OwnerOffer(int64_t now_ms, const cloud::ViewerOffer& offer) {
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
  if (const auto account = opts_.owner->Account()) {
    keys.push_back(account->key);
    if (auto device = opts_.owner->Device()) keys.push_back(*device);
  } else {
    keys = opts_.owner->Signers();  // the device key, then the listed devices'
  }
  const auto message = [&](int64_t unix_s) {
    return sharing::OfferMessage(offer.session, opts_.identity->WorkerId(), unix_s, offer.sdp);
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

std::shared_ptr<const GrantView> Remote::ViewerGrant(int64_t now_ms, const cloud::ViewerOffer& offer) {
  const auto message = [&](int64_t unix_s) {
    return sharing::OfferMessage(offer.session, opts_.identity->WorkerId(), unix_s, offer.sdp);
  };
  // Oldest grant first; an expired or foreign one is passed over.
  for (auto& view :
       UsableGrants(opts_.viewers, *opts_.owner, opts_.identity->WorkerId(), offer.account_id, offer.session)) {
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

std::optional<std::vector<cloud::RelayCamera>> Remote::CamerasFor(const std::string& account_id) {
  {
    std::lock_guard lock(mu_);
    if (link_ && !account_id.empty() && account_id == link_->account_id) return std::nullopt;
  }
  std::set<std::string> shared;
  for (const auto& view : UsableGrants(opts_.viewers, *opts_.owner, opts_.identity->WorkerId(), account_id, "relay")) {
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

}  // namespace tavrel::worker
