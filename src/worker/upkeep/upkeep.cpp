#include "worker/upkeep/upkeep.h"

#include "base/json.h"
#include "base/log.h"
#include "live/wake.h"
#include "platform/machine.h"
#include "platform/mdns.h"
#include "worker/hub/config.h"
#include "worker/hub/periodic.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"
#include "worker/upkeep/portmap_start.h"
#include "worker/upkeep/sntp.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

// A periodic job's first round, at once.
constexpr std::chrono::milliseconds kNow{0};
constexpr std::chrono::hours kClockCheckEvery{1};
constexpr std::chrono::seconds kSntpTimeout{3};
// Within half a second the stamps on recordings and events are good enough.
constexpr int64_t kInSyncNs = 500'000'000;
// One CPU sample every 10 s keeps a minute's window with a few points.
constexpr std::chrono::seconds kCpuSampleEvery{10};
// A sleep shows as the boot clock running ahead of the awake clock between
// two 5 s checks; 30 s more tells a real suspend from a stalled machine.
constexpr std::chrono::seconds kSleepCheckEvery{5};
constexpr std::chrono::seconds kSleepAtLeast{30};

}  // namespace

Upkeep::Upkeep(UpkeepOptions options)
    : opts_(std::move(options)), cfg_(*opts_.config), clock_(*opts_.clock), cpu_(clock_, platform::ProcessCpuNs) {}

Upkeep::~Upkeep() = default;

void Upkeep::Start() {
  if (!cfg_.ntp_server.empty()) opts_.periodic->Start(kNow, [this](std::stop_token s) { return ClockTick(s); });
  opts_.periodic->Every(kNow, kCpuSampleEvery, [this](std::stop_token) { cpu_.Sample(); });
  sleep_.emplace(kSleepAtLeast, opts_.sleep_clocks ? *opts_.sleep_clocks : live::SystemSleepClocks());
  opts_.periodic->Every(kSleepCheckEvery, kSleepCheckEvery, [this](std::stop_token) { CheckSleep(); });
  Advertise();
  opts_.periodic->Start(kNow, [this](std::stop_token s) { return UpdateTick(s); });
  opts_.tasks->Start([this](std::stop_token s) { ConfirmUpdate(s); });
}

void Upkeep::Stop() {
  std::unique_ptr<platform::MdnsAdvertiser> gone;
  {
    std::lock_guard lock(mdns_mu_);
    gone = std::move(mdns_);
  }
  gone.reset();  // withdrawn outside the lock
  if (portmap_) portmap_->Stop();
}

std::optional<bool> Upkeep::ClockSynced() const {
  int v = clock_synced_.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

std::optional<double> Upkeep::CpuPercent() { return cpu_.Percent(); }

std::optional<base::Millis> Upkeep::ClockTick(std::stop_token stop) {
  // An IPv6 literal is given without brackets; the port is always 123.
  try {
    auto offset = SntpOffset(cfg_.ntp_server, 123, kSntpTimeout, stop);
    const int64_t ns = offset.count();
    const bool synced = -kInSyncNs < ns && ns < kInSyncNs;
    clock_synced_.store(synced ? 1 : 0);
    if (!synced) {
      log::Warn("this machine's clock is off: recordings are stamped with it",
                {{"offset_ms", static_cast<int64_t>(ns / 1'000'000)}});
    }
  } catch (const std::exception& e) {
    clock_synced_.store(-1);
    log::Debug("clock check failed", {{"kind", KindOf(e)}});
  }
  return kClockCheckEvery;
}

void Upkeep::CheckSleep() {
  const std::optional<std::chrono::nanoseconds> slept = sleep_->Tick();
  if (!slept) return;
  log::Info("woke from sleep: reconnecting cameras and the cloud now",
            {{"slept_s", static_cast<int64_t>(std::chrono::duration_cast<seconds>(*slept).count())}});
  if (portmap_) portmap_->mapper().Kick();
}

void Upkeep::BindRoutes(RouteBindings& b) { b.Bind("GET", "/v1/metrics", this, &Upkeep::HandleMetrics); }

void Upkeep::BindAdminRoutes(RouteBindings& b) {
  b.Bind("GET", "/admin/v1/update", this, &Upkeep::HandleUpdate);
  b.Bind("POST", "/admin/v1/update/check", this, &Upkeep::HandleUpdateCheck);
  b.Bind("POST", "/admin/v1/update/apply", this, &Upkeep::HandleUpdateApply);
}

}  // namespace tavrel::worker
