#include "worker/tracking/tracking_service.h"

#include <exception>
#include <variant>

#include "analysis/service.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "store/locks.h"
#include "worker/hub/routes.h"
#include "worker/recognition/animals.h"
#include "worker/recognition/tracking.h"
#include "worker/tracking/tracking_settings.h"
#include "zones/track_zones.h"

namespace tavrel::worker {
namespace {

constexpr char kWhere[] = "tracking";

}  // namespace

std::shared_ptr<TrackingAnalysis> ServiceTracking(std::shared_ptr<analysis::Service> service) {
  class Over final : public TrackingAnalysis {
   public:
    explicit Over(std::shared_ptr<analysis::Service> s) : s_(std::move(s)) {}
    void Restart(const std::string& did) override { s_->Restart(did); }

   private:
    std::shared_ptr<analysis::Service> s_;
  };
  if (!service || !service->Running()) return nullptr;
  return std::make_shared<Over>(std::move(service));
}

TrackingService::TrackingService(TrackingServiceOptions options) : opts_(std::move(options)), store_(*opts_.store) {}

void TrackingService::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/cameras/{did}/tracking", this, &TrackingService::HandleTracking);
  b.Bind("PUT", "/v1/cameras/{did}/tracking", this, &TrackingService::HandleTrackingPut);
}

std::shared_ptr<TrackingAnalysis> TrackingService::Analysis() const {
  return opts_.analysis ? opts_.analysis() : nullptr;
}

std::pair<analysis::Tracking, bool> TrackingService::AnalysisTracking(const std::string& did) {
  std::string text;
  try {
    text = store::GetTracking(store_, did);
  } catch (const std::exception&) {
    return {};
  }
  if (text.empty()) text = zones::kDefaultTracking;
  {
    std::lock_guard lock(applied_mu_);
    applied_.insert_or_assign(did, text);
  }
  return TrackingOf(store_, did, text);
}

bool TrackingService::TrackingApplied(const std::string& did, const std::string& text) {
  if (!Analysis()) return false;
  std::lock_guard lock(applied_mu_);
  auto it = applied_.find(did);
  return it != applied_.end() && it->second == text;
}

json::Json TrackingService::WithApplied(const std::string& did, const std::string& text) {
  const std::string& shown = text.empty() ? std::string(zones::kDefaultTracking) : text;
  json::Json view = TrackingView(shown, AutomationAnimalsOf(store_, did));
  view["applied"] = TrackingApplied(did, shown);
  return view;
}

void TrackingService::HandleTracking(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto did = opts_.camera(w, r);
  if (!did) return;
  try {
    httpserver::WriteJson(w, 200, WithApplied(*did, store::GetTracking(store_, *did)));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, kWhere, e);
  }
}

void TrackingService::HandleTrackingPut(httpserver::ResponseWriter& w, httpserver::Request& r) {
  TrackingBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& value) { body = DecodeTrackingBody(value); })) return;
  const auto did = opts_.camera(w, r);
  if (!did) return;
  std::string stored;
  try {
    // An unreadable stored text only means no previous zones to keep.
    stored = store::GetTracking(store_, *did);
  } catch (const std::exception&) {
    stored.clear();
  }
  auto updated = UpdatedTracking(body, stored);
  if (const auto* refusal = std::get_if<TrackingRefusal>(&updated)) {
    return httpserver::WriteError(w, 422, refusal->code, refusal->message);
  }
  const std::string& text = std::get<std::string>(updated);
  try {
    store::SetTracking(store_, *did, text);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  if (auto analysis = Analysis()) analysis->Restart(*did);
  try {
    httpserver::WriteJson(w, 200, WithApplied(*did, text));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, kWhere, e);
  }
}

}  // namespace tavrel::worker
