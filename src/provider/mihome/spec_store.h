// The MIoT specification cache: each model's specification fetched from
// the public specification service, kept in memory and in one file per
// model, refreshed after 30 days, and not asked again for 10 minutes after
// a failure.
//
// Threading: any thread. `mu_` guards the memory maps and is never held
// across the network; `fetch_mu_` lets one fetch run at a time and guards
// the index of released instances; `fetch_mu_` is never taken while `mu_` is
// held. Prefetch hands models to one background thread, started when
// there are models to fetch and ended when none is left (a hub without a
// Xiaomi account never starts it); the destructor stops and joins it.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "provider/mihome/spec.h"

namespace tavrel::provider::mihome {

// The public MIoT specification service.
inline constexpr char kMiotSpecUrl[] = "https://miot-spec.org/miot-spec-v2";

struct SpecStoreOptions {
  // Folder of the cache files ("miot-spec" in the data directory).
  std::filesystem::path dir;
  // The service's base address (a trailing "/" is ignored; empty:
  // kMiotSpecUrl).
  std::string url = kMiotSpecUrl;
  // Extra trust anchors (a PEM file) for https; empty: the system's only.
  std::string ca_file;
  // Bound of each exchange.
  std::chrono::milliseconds timeout{45'000};
  // Ages, the quiet period and the index's hour; the system clock when null.
  base::Clock* clock = nullptr;
};

class SpecStore {
 public:
  explicit SpecStore(SpecStoreOptions options);
  ~SpecStore();
  SpecStore(const SpecStore&) = delete;
  SpecStore& operator=(const SpecStore&) = delete;

  // From memory or the cache file, whatever its age; never the network.
  // Null for none (remembered).
  std::shared_ptr<const Spec> Cached(const std::string& model);
  // A specification younger than 30 days, else a fetched one (always when
  // forced). Throws "mihome: MIoT spec not reachable a moment ago" within
  // 10 minutes of a failed fetch (unforced, nothing cached), "mihome: no
  // MIoT spec for <model>", "mihome: MIoT spec: <status line>", or the
  // network's error; an older specification is returned instead of any of
  // these when there is one.
  std::shared_ptr<const Spec> Get(std::stop_token stop, const std::string& model, bool force);
  // Fetches, in the background and in order, the models not cached yet.
  void Prefetch(const std::vector<std::string>& models);

 private:
  std::shared_ptr<const Spec> Fetch(std::stop_token stop, const std::string& model);
  std::string Download(std::stop_token stop, const std::string& url, std::chrono::steady_clock::time_point deadline);
  void Keep(const std::string& model, const std::shared_ptr<const Spec>& spec);
  void RunPrefetch(std::stop_token stop);

  SpecStoreOptions options_;
  base::Clock& clock_;

  std::mutex mu_;  // guards mem_ and failed_
  std::map<std::string, std::shared_ptr<const Spec>> mem_;
  std::map<std::string, int64_t> failed_;  // model → time of the last failure (ms)

  std::mutex fetch_mu_;  // one fetch at a time; guards types_ and types_at_ms_
  std::optional<std::map<std::string, std::string>> types_;
  int64_t types_at_ms_ = 0;

  std::mutex queue_mu_;  // guards queue_, prefetching_ and prefetcher_
  std::deque<std::string> queue_;
  bool prefetching_ = false;  // prefetcher_ runs and will take what is queued
  std::jthread prefetcher_;
};

}  // namespace tavrel::provider::mihome
