// The serve command's flags and the Config they make.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/flags.h"
#include "worker/hub/config.h"

namespace tavrel::worker {

// The help text of every command's -data flag.
inline constexpr const char* kDataHelp = "data directory (identity, pairing, database, camera accounts)";

// Declares -data with kDataHelp and the store's default directory (no
// default when no home directory can be found).
void DataFlag(base::FlagSet& flags, std::string* target);

struct ServeFlags {
  std::string data, session, pair, api, rtc, stun, cloud_url, update_url, tz, ntp, log_file;
  std::string models, provider, detector;
  bool allow_public = false, no_portmap = false, no_mdns = false, no_announce = false, analysis = true;
  bool record = true, stream_probe = true, keep_awake = false;
  int64_t analysis_width = 640;
  std::chrono::milliseconds hd_warm{}, stats_every{};

  // Declares the flags on f; TAVREL_CLOUD_URL, TAVREL_STREAM_PROBE and
  // TAVREL_MODELS give the defaults of -cloud-url, -stream-probe and -models.
  void Define(base::FlagSet& f);

  // The worker's Config. Throws tavrel::Error "-analysis-width must be 160
  // to 3840" and "-tz: ..." for values the worker cannot use.
  Config ToConfig() const;
};

}  // namespace tavrel::worker
