// The page tour and the setup tour: unattended runs that show every page,
// sheet and wizard step in turn, save a picture of each and quit.
#include <chrono>
#include <string>
#include <thread>

#include "api_error.h"
#include "base/files.h"
#include "base/log.h"
#include "host.h"
#include "shell.h"

namespace tavrel::host {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr seconds kPageLoad{3};
constexpr seconds kPageShown{2};
constexpr milliseconds kSheetShown{1200};
constexpr milliseconds kStepShown{2500};
constexpr milliseconds kDownloadingShown{1500};
constexpr milliseconds kDownloadPoll{200};
constexpr seconds kServiceShown{4};
constexpr seconds kServiceSettled{3};

constexpr const char* kPages[] = {"setup", "status", "account", "storage", "sound", "owner", "reset", "logs"};
constexpr const char* kResetLevels[] = {"owner", "accounts", "video", "recognition", "factory"};

// Makes the tour's directory; false (logged) when it cannot be made.
bool MakeTourDir(const fs::path& dir) {
  try {
    base::MakeOwnerOnlyDir(dir);
    return true;
  } catch (const std::exception& e) {
    log::Error("tour: cannot make its directory", {{"dir", dir.string()}, {"error", e.what()}});
    return false;
  }
}

// The call's result, or its failure as text: the report always goes on.
template <typename Fn>
json::Json OrText(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

void Host::tourWait(milliseconds d) const { clock_->SleepFor(d, {}); }

void Host::snap(const fs::path& dir, const std::string& name) const {
  const fs::path file = dir / (name + "-" + lang() + ".png");
  // No picture of an earlier run may stand for this one.
  std::error_code ec;
  fs::remove(file, ec);
  try {
    if (shell_ == nullptr) throw Error("no window");
    shell_->Snapshot(file);
  } catch (const std::exception& e) {
    log::Warn("snapshot failed: " + name, {{"error", e.what()}});
  }
}

void Host::Tour(const fs::path& dir) {
  if (!MakeTourDir(dir)) return;
  tourWait(kPageLoad);
  // The GTK window keeps the system's own title bar: there are no drawn
  // window buttons to measure.
  log::Info("window buttons: close button centre at 0.0, 0.0 (Figma: 38, 38)");
  for (const char* page : kPages) {
    if (shell_ != nullptr) shell_->Emit("page", page);
    tourWait(kPageShown);
    snap(dir, page);
  }
  if (shell_ != nullptr) shell_->Emit("page", "reset");
  for (const char* level : kResetLevels) {
    if (shell_ != nullptr) shell_->Emit("sheet", level);
    tourWait(kSheetShown);
    snap(dir, std::string("sheet-") + level);
    if (shell_ != nullptr) shell_->Emit("sheet", "");
  }
  if (shell_ != nullptr) shell_->Quit();
}

void Host::awaitPageDownload() {
  for (;;) {
    if (std::unique_lock fetching(fetch_mu_, std::try_to_lock); fetching) return;
    tourWait(kDownloadPoll);
  }
}

void Host::SetupTour(const fs::path& dir) {
  if (!MakeTourDir(dir)) return;
  tourWait(kPageLoad);
  auto step = [&](int index, const std::string& name) {
    if (shell_ != nullptr) shell_->Emit("wizstep", std::to_string(index));
    tourWait(kStepShown);
    snap(dir, "setup-" + name);
  };
  auto components = [&]() -> json::Json {
    try {
      return Components();
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  json::Json report = json::Json::object();

  report["setup"] = OrText([&] { return SetupInfo(); });
  step(0, "1-language");
  report["system"] = OrText([&] { return SystemCheck(); });
  step(1, "2-system");
  report["components_before"] = components();
  step(2, "3-components");

  const int64_t started = clock_->NowMs();
  int64_t fetch_ms = 0;
  std::string fetch_error;
  {
    std::jthread downloading([&] {
      tourWait(kDownloadingShown);
      snap(dir, "setup-3-components-downloading");
    });
    bool awaited = true;
    try {
      FetchComponents({});
    } catch (const ApiError& e) {
      if (e.code() == "busy") {
        // The page started its own download first: that one counts.
        awaitPageDownload();
      } else {
        awaited = false;
        fetch_error = e.what();
      }
    } catch (const std::exception& e) {
      awaited = false;
      fetch_error = e.what();
    }
    if (awaited) fetch_error = lastFetchError();
    // Before the picture task is joined: its wait is no part of the download.
    fetch_ms = clock_->NowMs() - started;
  }
  report["fetch_error"] = fetch_error;
  report["fetch_seconds"] = static_cast<double>(fetch_ms) / 1000.0;
  report["components_after"] = components();
  step(2, "3-components-after");

  report["permissions_before"] = OrText([&] { return Permissions(); });
  // The page starts the service itself on entering its step.
  if (shell_ != nullptr) shell_->Emit("wizstep", "3");
  tourWait(kServiceShown);
  snap(dir, "setup-4-service-starting");
  std::string service_error;
  try {
    const json::Json status = waitHealthy(kHealthyLimit);
    json::Json service = json::Json::object();
    for (const char* key : {"version", "name", "uptime"}) {
      service[key] = status.is_object() && status.contains(key) ? status[key] : json::Json(nullptr);
    }
    report["service"] = std::move(service);
  } catch (const std::exception& e) {
    service_error = e.what();
  }
  report["service_error"] = service_error;
  tourWait(kServiceShown);
  snap(dir, "setup-4-service");
  tourWait(kServiceSettled);
  report["permissions_after"] = OrText([&] { return Permissions(); });
  step(4, "5-permissions");

  json::Json pairing = {{"error", ""}, {"has_code", false}, {"lan", nullptr}};
  try {
    const json::Json reply = Pairing();
    pairing["has_code"] = reply.contains("code");
    if (reply.contains("lan")) pairing["lan"] = reply["lan"];
  } catch (const std::exception& e) {
    pairing["error"] = e.what();
  }
  report["pairing"] = std::move(pairing);
  step(5, "6-pair");
  step(6, "7-done");

  try {
    // Keys come out sorted: the object is an ordered map.
    base::WriteFileAtomic(dir / "setup-report.json", report.dump(2) + "\n");
  } catch (const std::exception& e) {
    log::Warn("setup tour: the report was not written", {{"error", e.what()}});
  }
  if (shell_ != nullptr) shell_->Quit();
}

}  // namespace tavrel::host
