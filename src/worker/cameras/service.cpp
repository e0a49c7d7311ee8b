// The cameras service's life: made with its providers, started with the
// run's rounds, closed in the hub's order, and its routes.
#include "base/log.h"
#include "live/stream.h"
#include "provider/rtsp/provider.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/config.h"
#include "worker/hub/periodic.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;

// A round at once.
constexpr milliseconds kNow{0};
// The probes wait until the run has settled.
constexpr milliseconds kProbeStartDelay{20'000};

}  // namespace

Cameras::Cameras(CamerasOptions options)
    : opts_(std::move(options)), cfg_(*opts_.config), store_(*opts_.store), clock_(*opts_.clock) {
  TaskGroup& tasks = *opts_.tasks;
  auto start = [&tasks](DrainTask::Task fn) { tasks.Start(std::move(fn)); };
  status_drain_ = std::make_shared<DrainTask>(start, [this](std::stop_token s) { StreamStatusDrain(s); });
  probe_drain_ = std::make_shared<DrainTask>(start, [this](std::stop_token s) { StreamProbeDrain(s); });
  InitProviders();
}

Cameras::~Cameras() = default;

void Cameras::Start() {
  Periodic& periodic = *opts_.periodic;
  periodic.Start(kNow, [this](std::stop_token) { return RefreshTick(); });
  periodic.Start(kNow,
                 [this, first = true](std::stop_token) mutable { return OfflineTick(std::exchange(first, false)); });
  periodic.Start(kProbeStartDelay, [this](std::stop_token) -> std::optional<base::Millis> {
    probe_drain_->Arm();
    return std::nullopt;
  });
  status_drain_->Arm();
}

void Cameras::CloseDrains() {
  status_drain_->Close();
  probe_drain_->Close();
}

void Cameras::CloseStreams() {
  std::vector<std::shared_ptr<live::Stream>> streams;
  {
    std::lock_guard lock(mu_);
    streams = TakeStreamsLocked([](const std::string&) { return true; });
  }
  for (auto& s : streams) s->Close();
}

void Cameras::CloseProviders() {
  rtsp_.reset();
  mih_.reset();
  provs_.clear();
}

void Cameras::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/cameras", this, &Cameras::HandleCameras);
  b.Bind("POST", "/v1/cameras/refresh", this, &Cameras::HandleCamerasRefresh);
  b.Bind("PUT", "/v1/cameras/{did}", this, &Cameras::HandleCameraUpdate);
  b.Bind("GET", "/v1/providers", this, &Cameras::HandleProviders);
  b.Bind("GET", "/v1/accounts", this, &Cameras::HandleAccounts);
  b.Bind("GET", "/v1/accounts/{provider}", this, &Cameras::HandleAccount);
  b.Bind("POST", "/v1/accounts/{provider}/login", this, &Cameras::HandleAccountLogin);
  b.Bind("POST", "/v1/accounts/{provider}/challenge", this, &Cameras::HandleAccountChallenge);
  b.Bind("DELETE", "/v1/accounts/{provider}", this, &Cameras::HandleAccountLogout);
  b.Bind("POST", "/v1/cameras", this, &Cameras::HandleCameraCreate);
  b.Bind("DELETE", "/v1/cameras/{did}", this, &Cameras::HandleCameraDelete);
  b.Bind("GET", "/v1/camera-brands", this, &Cameras::HandleCameraBrands);
  b.Bind("POST", "/v1/cameras/discover", this, &Cameras::HandleCameraDiscover);
  b.Bind("POST", "/v1/cameras/probe", this, &Cameras::HandleBrandProbe);
  b.Bind("POST", "/v1/xiaomi/login", this, &Cameras::HandleMiLogin);
  b.Bind("POST", "/v1/xiaomi/challenge", this, &Cameras::HandleMiChallenge);
  b.Bind("GET", "/v1/xiaomi", this, &Cameras::HandleMiStatus);
  b.Bind("DELETE", "/v1/xiaomi", this, &Cameras::HandleMiLogout);
}

}  // namespace tavrel::worker
