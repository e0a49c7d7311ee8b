// update check | apply: the signed self-update from the console. apply
// installs beside the program (the release package stages, verifies and
// keeps the previous program), restarts the service when the data
// directory has one and watches for the new version to confirm itself,
// rolling back when it does not.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/clock.h"
#include "cli.h"
#include "platform/service_record.h"
#include "release/update.h"

namespace tavrel::cmd {

using platform::ReadServiceRecord;
using platform::ServiceRecord;
using platform::WriteServiceRecord;

// What apply does outside the files, fixed at program start.
struct UpdateHooks {
  std::function<bool(const std::filesystem::path&)> running;  // a worker answers
  std::function<void(const std::filesystem::path&, const ServiceRecord&)> restart;
  std::function<std::string(const std::filesystem::path&)> version;  // "" when none answers
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds poll{1'000};
  base::Clock* clock = &base::SystemClock();
};

UpdateHooks DefaultUpdateHooks();

struct UpdateResult {
  std::string from, to;
  bool service = false, healthy = false;
  std::string previous;
};

// The manifest address: -url, else the service's -update-url, else
// $TAVREL_UPDATE_URL.
std::string UpdateUrl(const std::filesystem::path& data_dir, const std::string& url_flag);

// Stages the fetched artifact, journals, restarts the service and waits for
// the new version's confirmation. Refuses a worker running without the
// service before anything is downloaded.
UpdateResult ApplyUpdate(const std::filesystem::path& data_dir, const std::filesystem::path& exe,
                         const release::PublicKey& key, bool allow_http, const release::FetchResult& fetched,
                         const UpdateHooks& hooks);

void Update(Args args);

}  // namespace tavrel::cmd
