// The hub's upkeep while it runs: the router port mapping of the media
// port, the mDNS advertisement of the pairing listener, the SNTP clock
// check, the CPU meter, the wake-from-sleep watch, the metrics route (GET
// /v1/metrics) and updates (the daily check, the admin socket's update
// routes, the confirmation that a freshly installed version runs well).
//
// It owns the port mapper, the advertiser, the clock verdict, the CPU meter,
// the sleep watch and the update state. Its rounds (clock check, CPU
// sample, sleep check, update check) are jobs of the hub's shared timer
// queue; the update confirmation is a task of the group. What it needs of the hub comes in
// UpkeepOptions; everything given must outlive the service.
//
// Threads: StartPortMapping, Start and Stop belong to the hub's Run and
// Close; the rest may run on any thread. mdns_mu_ guards the advertiser and
// is held only to swap it or update its text record; nothing of the hub is
// called under it (the text record is built before).
#pragma once

#include <atomic>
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
#include "live/wake.h"
#include "worker/upkeep/cpu_meter.h"
#include "worker/upkeep/update_check.h"

namespace tavrel::store {
class Store;
}
namespace tavrel::live {
class Stream;
}
namespace tavrel::platform {
class MdnsAdvertiser;
}
namespace tavrel::webrtc {
struct PublicCandidate;
struct TransportAddress;
}  // namespace tavrel::webrtc

namespace tavrel::worker {

struct Config;
class Periodic;
class PortmapRunner;
class RouteBindings;
class TaskGroup;

struct MetricsInput;

struct UpkeepOptions {
  // Port mapping, mDNS, NTP and update settings, the data directory.
  const Config* config = nullptr;
  base::Clock* clock = nullptr;
  TaskGroup* tasks = nullptr;     // the update confirmation and restart
  Periodic* periodic = nullptr;   // the rounds
  store::Store* store = nullptr;  // the metrics' cameras and recording bytes
  std::string worker_id = {};
  int pair_port = 0;  // the pairing listener's port, advertised over mDNS
  // The hub's display name, and whether it is paired (the text record).
  std::function<std::string()> name = {};
  std::function<bool()> paired = {};
  // The media port's bound addresses (the status's connectivity).
  std::function<std::vector<webrtc::TransportAddress>()> media_addrs = {};
  // The shared streams by key "did|ip|level|quality", in key order.
  std::function<std::vector<std::pair<std::string, std::shared_ptr<live::Stream>>>()> streams = {};
  // The admin journal and the stored system events; failures only logged.
  std::function<void(std::string_view action, std::string_view level, std::string_view via,
                     std::vector<std::string> detail)>
      journal = {};
  std::function<void(std::string_view kind, std::string_view did, std::string_view detail)> system_event = {};
  // Ends the hub's run for a restart into an installed update.
  std::function<void()> restart = {};
  // Adds the analysis figures to the metrics; none: the hub reports none.
  std::function<void(MetricsInput&)> analysis_metrics{};
  // The clocks that tell a sleep of the machine; null: the system's.
  const live::SleepClocks* sleep_clocks = nullptr;
};

class Upkeep {
 public:
  explicit Upkeep(UpkeepOptions options);
  ~Upkeep();
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  // Runs the router port mapper for a fixed media port when port mapping
  // is on; before the servers and loops that read it.
  void StartPortMapping();
  // The clock check (when an NTP server is set), the CPU meter, the sleep
  // watch, the advertisement (unless mDNS is off), the daily update check
  // (when an update address is set) and the confirmation of a freshly
  // installed version.
  void Start();
  // Withdraws the advertisement and stops the port mapper (its mapping is
  // removed as it ends).
  void Stop();

  // The SNTP verdict: nothing before a check or after a failed one.
  std::optional<bool> ClockSynced() const;
  // The mapper's candidates as the WebRTC engine offers them; none without
  // a mapper.
  std::vector<webrtc::PublicCandidate> PublicCandidates();
  // The status's connectivity object.
  json::OrderedJson ConnectivityStatus();
  // The process's CPU over the last minute, % of one core.
  std::optional<double> CpuPercent();
  // The update object as the status shows it: only what an update offers.
  json::Json UpdateOffer();
  // Sends the advertisement's text record again (pairing changed).
  void RefreshMdns();

  // Binds its rows to b by route key: the API listener's, and the admin
  // socket's own. It must outlive the tables.
  void BindRoutes(RouteBindings& b);
  void BindAdminRoutes(RouteBindings& b);
  void HandleMetrics(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUpdate(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUpdateCheck(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleUpdateApply(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  // The periodic rounds: each does one and returns the wait to the next.
  std::optional<base::Millis> ClockTick(std::stop_token stop);
  std::optional<base::Millis> UpdateTick(std::stop_token stop);
  // One check of the sleep watch: after a sleep, kicks the port mapper.
  void CheckSleep();
  // The pairing listener on the home network as "_tavrel._tcp".
  void Advertise();
  std::vector<std::pair<std::string, std::string>> MdnsTxt();
  std::string ReleaseKeyText() const;
  bool ServiceInstalled() const;
  void CheckUpdate(std::stop_token stop);
  json::Json UpdateJson();
  // Removes the marker of this version once it ran the confirm delay.
  void ConfirmUpdate(std::stop_token stop);

  UpkeepOptions opts_;
  const Config& cfg_;
  base::Clock& clock_;
  CpuMeter cpu_;
  std::optional<live::SleepWatch> sleep_;  // made by Start, ticked by its job only
  UpdateState update_;
  std::atomic<int> clock_synced_{-1};       // -1 absent, 0 false, 1 true
  std::unique_ptr<PortmapRunner> portmap_;  // made by StartPortMapping, stopped by Stop
  std::mutex mdns_mu_;
  std::unique_ptr<platform::MdnsAdvertiser> mdns_;  // guarded by mdns_mu_
};

}  // namespace tavrel::worker
