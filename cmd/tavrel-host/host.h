// The desktop host's one object: its settings (data directory, console
// program, language) and every method the page and the tray call. One per
// process, made at start-up by NewHost.
//
// Threading: methods run on the bridge's worker threads, the tray's tasks
// and the tours, several at once. `mu_` guards its listed fields only
// and is never held across a hub call or a child process. Methods that need
// the window use the Shell given by SetShell (before the first method runs);
// without one they act as if there were no window. Downloads hold fetch_mu_
// (try-locked, never waited on) and publish their child under running_mu_,
// which PauseComponents takes alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "children.h"
#include "pam_check.h"

namespace tavrel::base {
class ChildProcess;
}

namespace tavrel::host {

class Shell;

// How long StartService and the setup tour wait for the hub to answer: it
// may take a while to open its store after an install.
inline constexpr std::chrono::seconds kHealthyLimit{300};

// What NewHost takes from the command line and the environment.
struct HostFlags {
  std::string data = {};     // -data; empty: the default
  std::string tavrel = {};   // -tavrel; empty: found beside the host, then on PATH
  std::string service = {};  // -service; empty: the console program's default
  std::string lang = {};     // -lang; only "en" and "vi" count
};

// The page's reset request.
struct ResetInput {
  std::string level;
  std::string typed;  // the name the user typed
  std::optional<bool> xiaomi, cloud, keep_pinned;
  std::string reason;  // shown in the password prompt
};

class Host {
 public:
  Host(std::filesystem::path dir, std::string tavrel, std::string service, std::string lang,
       std::filesystem::path support);

  // Installed once before the first method runs.
  void SetShell(Shell* shell) { shell_ = shell; }
  // The PAM service that checks the reset password ("tavrel-host").
  void SetPamService(std::string service) { pam_service_ = std::move(service); }
  // -setup (show the wizard even when done), whether the setup tour runs,
  // and whether the page tour runs: it pictures the main window's pages, so
  // the page gets no wizard then, whatever host.json says (and host.json is
  // left as it is).
  void SetSetupFlags(bool force, bool tour, bool page_tour = false);
  // The clock waitHealthy waits on; the system's unless a test gives one.
  void SetClock(base::Clock* clock) { clock_ = clock; }

  std::filesystem::path dataDir() const;
  std::string lang() const;
  const std::string& tavrel() const { return tavrel_; }
  const std::string& service() const { return service_; }
  const std::filesystem::path& support() const { return support_; }
  bool paused() const;

  // Reading the hub.
  json::Json Info() const;
  json::Json Overview() const;
  json::Json Journal() const;
  bool RecordingPaused() const;
  json::Json Pairing() const;

  // Changing the hub.
  json::Json SetStorage(const json::Json& settings) const;
  void SetRecordingPaused(bool paused) const;
  void SetGrantBlocked(const std::string& id, bool blocked) const;
  void RemoveOwnerDevice(const std::string& id) const;
  void SetAnnounce(bool announce) const;
  json::Json CheckUpdate() const;

  // Sound.
  json::Json Audio() const;
  json::Json SetAudio(const json::Json& settings) const;
  json::Json TestAudio(const json::Json& test) const;
  void OpenSoundSettings(const std::string& name);

  // The rest.
  json::Json Reset(const ResetInput& input) const;
  std::string ChooseDataLocation() const;
  json::Json MoveData(const std::string& to);
  // "recordings" or "logs": that folder of the data directory when it
  // exists, else the data directory itself.
  void OpenFolder(const std::string& which);
  bool StartAtLogin() const;
  void SetStartAtLogin(bool on) const;
  void RestartService() const;
  std::string ExportLogs() const;
  void ShowWindow(const std::string& page) const;
  void HideWindow() const;
  void OpenSystemSettings(const std::string& name);

  // The setup wizard.
  json::Json SetupInfo();
  void SetLanguage(const std::string& lang);
  void FinishSetup();
  json::Json SystemCheck() const;
  json::Json Components() const;
  // One download at a time across the page and the tour ("busy"); each line
  // the console prints reaches the page as a "fetch" event.
  void FetchComponents(const std::vector<std::string>& names);
  // Kills the running download, if any; never waits for it. The download's
  // FetchComponents then fails with "paused".
  void PauseComponents();
  json::Json Permissions() const;
  void PermissionAction(const std::string& check, const std::string& action);
  // Installs or restarts the service, then waits until the hub answers.
  json::Json StartService();
  // The last download's error text; empty after a success.
  std::string lastFetchError() const;

  // The tours, each run once on a task of its own (never on the main loop):
  // they drive the page only through its "page", "sheet" and "wizstep"
  // events, save a picture of each step into dir (made 0700) and quit the
  // application at their end. A directory that cannot be made is logged and
  // ends the tour without quitting. SetupTour also writes setup-report.json
  // (0600) there.
  void Tour(const std::filesystem::path& dir);
  void SetupTour(const std::filesystem::path& dir);

  // The tray: reads the hub's status once and hands the shell the view.
  void RefreshMenu();
  // The tray's pause or resume item.
  void TogglePause();

 private:
  json::Json Call(std::string_view method, std::string_view path,
                  const std::optional<json::Json>& body = std::nullopt) const;
  std::vector<std::string> ServiceArgs(const std::string& verb) const;
  void NeedTavrel() const;
  void Authenticate(const std::string& reason) const;
  // Starts the first candidate command line whose program is on PATH;
  // failures are ApiError with code.
  void StartFirstFound(std::vector<std::vector<std::string>> candidates, const std::string& name,
                       const std::string& code);

  std::filesystem::path modelsDir() const { return dataDir() / "models"; }
  std::optional<std::string> findFFmpeg() const;
  void noteFetch(const std::string& error);
  json::Json waitHealthy(std::chrono::milliseconds limit) const;
  // The tours' parts: the waits run on clock_; snap replaces the picture
  // file "<name>-<lang>.png" in dir.
  void tourWait(std::chrono::milliseconds d) const;
  void snap(const std::filesystem::path& dir, const std::string& name) const;
  void awaitPageDownload();
  bool classicService() const;

  mutable std::mutex mu_;  // guards dir_, lang_, paused_, force_setup_, tour_, page_tour_, last_fetch_err_
  std::filesystem::path dir_;
  std::string lang_;
  bool paused_ = false;
  bool force_setup_ = false;
  bool tour_ = false;
  bool page_tour_ = false;
  std::string last_fetch_err_;

  std::mutex fetch_mu_;    // held by the one running download; only ever try-locked
  std::mutex running_mu_;  // guards running_ and fetch_paused_, held briefly
  base::ChildProcess* running_ = nullptr;
  bool fetch_paused_ = false;  // PauseComponents killed the running download
  base::Clock* clock_ = &base::SystemClock();

  const std::string tavrel_;
  const std::string service_;
  const std::filesystem::path support_;
  std::string pam_service_ = "tavrel-host";
  Shell* shell_ = nullptr;
  Children children_;
};

}  // namespace tavrel::host
