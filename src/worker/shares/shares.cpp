// The sharing service's frame: its routes, the shared viewers' streams and
// view log, the cloud's share messages and the sharing upkeep.
#include "worker/shares/shares.h"

#include <atomic>

#include "base/log.h"
#include "live/rtc_errors.h"
#include "store/sharing.h"
#include "worker/hub/errors.h"
#include "worker/hub/routes.h"
#include "worker/shares/sharing.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kViewLogKeepMs = int64_t{90} * 24 * 3600 * 1000;
constexpr auto kUpkeepPeriod = std::chrono::seconds(30);

}  // namespace

Shares::Shares(SharesOptions options)
    : opts_(std::move(options)), registry_(std::make_shared<ViewerRegistry>(opts_.start)), shared_(registry_) {}

void Shares::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/grants", this, &Shares::HandleGrants);
  b.Bind("POST", "/v1/grants", this, &Shares::HandleGrantPut);
  b.Bind("POST", "/v1/grants/revocations", this, &Shares::HandleGrantRevoke);
  b.Bind("GET", "/v1/view-log", this, &Shares::HandleViewLog);
  b.Bind("GET", "/v1/camera-groups", this, &Shares::HandleCameraGroups);
  b.Bind("POST", "/v1/camera-groups", this, &Shares::HandleCameraGroupCreate);
  b.Bind("GET", "/v1/camera-groups/{cgid}", this, &Shares::HandleCameraGroup);
  b.Bind("PUT", "/v1/camera-groups/{cgid}", this, &Shares::HandleCameraGroupUpdate);
  b.Bind("DELETE", "/v1/camera-groups/{cgid}", this, &Shares::HandleCameraGroupDelete);
}

StreamSource Shares::SharedSource(std::shared_ptr<const GrantView> view) {
  // Asked for every camera the session points at, so a share revoked,
  // narrowed, expired or out of its schedule shows at the next pointing.
  return [this, view = std::move(view)](const std::string& did, const std::string& quality) {
    if (!view->Valid(opts_.clock->NowMs()) || !view->Allows(did)) {
      throw live::StreamError(std::string(live::kCodeCameraNotFound), "not shared with this viewer");
    }
    return opts_.source(did, quality);
  };
}

std::function<std::function<void()>(const std::string&)> Shares::WatchFor(std::shared_ptr<const GrantView> view) {
  return [this, view = std::move(view)](const std::string& did) -> std::function<void()> {
    int64_t row = 0;
    try {
      row = store::StartView(*opts_.store, view->Current().id, view->Current().account_id, did, view->Session(),
                             opts_.clock->NowMs());
    } catch (const std::exception& e) {
      log::Warn("view log not written", {{"kind", KindOf(e)}});
      return [] {};
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    return [this, row, ended] {
      if (ended->exchange(true)) return;
      try {
        store::EndView(*opts_.store, row, opts_.clock->NowMs());
      } catch (const std::exception& e) {
        log::Warn("view log not written", {{"kind", KindOf(e)}});
      }
    };
  };
}

void Shares::GrantMessage(std::string_view kind, std::string_view share_id, std::string_view document) {
  try {
    if (kind == "revoke" && document.empty()) {
      if (share_id.empty()) return;
      store::RevokedShare revoked;
      {
        std::lock_guard lock(grant_mu_);
        revoked = store::RevokeShare(*opts_.store, share_id, opts_.clock->NowMs());
      }
      for (const auto& id : revoked.ids) {
        shared_->CloseShared(id);
        if (!revoked.update_error) opts_.journal("revoke", "cloud", {id, "share removed by the cloud"});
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

size_t Shares::CloseUnusableShares() {
  const int64_t now = opts_.clock->NowMs();
  return registry_->CloseWhere([now](const ViewerEntry& e) { return e.view && !e.view->Valid(now); });
}

std::optional<base::Millis> Shares::Tick(bool first) {
  if (!first) {
    CloseUnusableShares();
    return kUpkeepPeriod;
  }
  const int64_t now = opts_.clock->NowMs();
  try {
    // No session outlives a restart: rows left open end now.
    store::EndAllViews(*opts_.store, now, now - kViewLogKeepMs);
  } catch (const std::exception& e) {
    log::Warn("view log not closed", {{"kind", KindOf(e)}});
  }
  return kUpkeepPeriod;
}

}  // namespace tavrel::worker
