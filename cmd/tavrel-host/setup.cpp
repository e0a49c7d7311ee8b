// The setup wizard's side of the host: host.json, the machine check, the
// components and their download, the permission list and starting the
// service.
#include <sys/wait.h>

#include "api_error.h"
#include "base/child_process.h"
#include "base/process.h"
#include "base/text.h"
#include "fetch_error.h"
#include "host.h"
#include "host_state.h"
#include "permissions.h"
#include "platform/machine.h"
#include "platform/service_record.h"
#include "shell.h"
#include "system_check.h"
#include "system_query.h"
#include "vision/decode/find_ffmpeg.h"

namespace tavrel::host {
namespace fs = std::filesystem;
namespace {

// The console's lines are JSON objects; one longer than this is not.
constexpr size_t kMaxLine = 64 * 1024;
// Listing the catalogue reads a few files; bounded all the same.
constexpr std::chrono::minutes kListLimit{2};
constexpr size_t kListOutputLimit = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kHealthyPoll{500};

// Splits text into lines until one exceeds kMaxLine, which ends the reading.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) break;
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// One listing line as the page's Component; nothing for a line that is not
// one, names no asset or is optional.
std::optional<json::Json> ComponentOf(std::string_view line) {
  json::Json j;
  try {
    j = json::Parse(base::Trim(line));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto flag = [&](const char* k) -> std::optional<bool> {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  const auto asset = text("asset"), state = text("state"), license = text("license"), path = text("path"),
             version = text("version");
  const auto optional = flag("optional"), bundled = flag("bundled");
  if (!asset || !state || !license || !path || !version || !optional || !bundled) return std::nullopt;
  if (asset->empty() || *optional) return std::nullopt;
  int64_t size = 0;
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    size = it->get<int64_t>();
  }
  json::Json c = {{"asset", *asset}, {"state", *state}, {"size", size}};
  if (!license->empty()) c["license"] = *license;
  if (!path->empty()) c["path"] = *path;
  if (!version->empty()) c["version"] = *version;
  if (*bundled) c["bundled"] = true;
  return c;
}

}  // namespace

void Host::SetSetupFlags(bool force, bool tour, bool page_tour) {
  std::lock_guard lock(mu_);
  force_setup_ = force;
  tour_ = tour;
  page_tour_ = page_tour;
}

std::string Host::lastFetchError() const {
  std::lock_guard lock(mu_);
  return last_fetch_err_;
}

void Host::noteFetch(const std::string& error) {
  std::lock_guard lock(mu_);
  last_fetch_err_ = error;
}

bool Host::classicService() const {
  const auto record = platform::ReadServiceRecord(dataDir());
  if (!record) return !tavrel_.empty() && StartAtLogin();
  return record->manager.empty();
}

json::Json Host::SetupInfo() {
  HostState st = ReadHostState(support_);
  bool force, tour, page_tour;
  {
    std::lock_guard lock(mu_);
    force = force_setup_;
    tour = tour_;
    page_tour = page_tour_;
  }
  bool needed = !page_tour && (st.setup_done ? force : true);
  if (needed && !st.setup_done && !force) {
    try {
      const json::Json status = Call("GET", "/admin/v1/status");
      const json::Json& name = status.at("owner").at("name");
      if (name.is_string() && !name.get<std::string>().empty()) {
        // An owned hub was set up already, by this host or another.
        st.setup_done = true;
        WriteHostState(support_, st);
        needed = false;
      }
    } catch (const std::exception&) {
      // No hub or no owner yet: the wizard runs.
    }
  }
  return {{"needed", needed}, {"os", "linux"}, {"lang", lang()}, {"bundle", false}, {"classic", classicService()},
          {"tour", tour}};
}

void Host::SetLanguage(const std::string& lang) {
  if (lang != "en" && lang != "vi") throw InvalidRequest("en or vi");
  {
    std::lock_guard lock(mu_);
    lang_ = lang;
  }
  if (shell_ != nullptr) shell_->RebuildTray();
  HostState st = ReadHostState(support_);
  st.lang = lang;
  WriteHostState(support_, st);
}

void Host::FinishSetup() {
  HostState st = ReadHostState(support_);
  {
    std::lock_guard lock(mu_);
    force_setup_ = false;
  }
  st.setup_done = true;
  WriteHostState(support_, st);
}

json::Json Host::SystemCheck() const {
  return ChecksJson(SystemCheckOf({.facts = SystemFacts(),
                                   .data_dir = dataDir(),
                                   .cores = platform::CpuCores(),
                                   .disk_free = platform::DiskFree,
                                   .runtime_available = RuntimeAvailable()}));
}

std::optional<std::string> Host::findFFmpeg() const {
  const char* env = std::getenv("TAVREL_FFMPEG");
  return decode::FindFFmpegAmong(
      {env ? env : "", tavrel_.empty() ? "" : (fs::path(tavrel_).parent_path() / "ffmpeg").string(), "ffmpeg"});
}

json::Json Host::Components() const {
  NeedTavrel();
  base::ProcessOptions opt;
  opt.limit = kListLimit;
  opt.max_out = kListOutputLimit;
  opt.keep_err = false;
  base::ProcessResult r;
  try {
    r = base::RunProcess({tavrel_, "models", "list", "-json", "-models", modelsDir().string()}, opt);
  } catch (const std::exception& e) {
    throw ApiError("components_failed", e.what());
  }
  const std::string out(r.out.begin(), r.out.end());
  if (r.exit_code != 0) throw ApiError("components_failed", std::string(base::Trim(out)));
  json::Json list = json::Json::array();
  bool has_ffmpeg = false;
  for (std::string_view line : Lines(out)) {
    auto c = ComponentOf(line);
    if (!c) continue;
    has_ffmpeg = has_ffmpeg || (*c)["asset"] == "ffmpeg";
    list.push_back(std::move(*c));
  }
  if (!has_ffmpeg) {
    json::Json ff = {{"asset", "ffmpeg"}, {"state", "missing"}, {"size", 0}};
    if (const auto path = findFFmpeg()) {
      ff["state"] = "system";
      ff["path"] = *path;
      if (!tavrel_.empty() && fs::path(*path).parent_path() == fs::path(tavrel_).parent_path()) ff["bundled"] = true;
      const std::string version = FFmpegVersion(Query({*path, "-hide_banner", "-version"}).out);
      if (!version.empty()) ff["version"] = version;
    }
    list.push_back(std::move(ff));
  }
  return list;
}

void Host::FetchComponents(const std::vector<std::string>& names) {
  NeedTavrel();
  std::unique_lock fetching(fetch_mu_, std::try_to_lock);
  if (!fetching) throw ApiError("busy", "a download is running");
  std::vector<std::string> argv{tavrel_, "models", "fetch", "-json", "-models", modelsDir().string()};
  argv.insert(argv.end(), names.begin(), names.end());
  std::unique_ptr<base::ChildProcess> child;
  try {
    child = std::make_unique<base::ChildProcess>(argv, base::ChildOptions{.pipe_in = false, .pipe_err = false});
  } catch (const std::exception& e) {
    noteFetch(e.what());
    throw ApiError("fetch_failed", e.what());
  }
  {
    std::lock_guard lock(running_mu_);
    running_ = child.get();
    fetch_paused_ = false;
  }
  // Cleared before the child goes, on every path.
  struct Clear {
    Host* h;
    ~Clear() {
      std::lock_guard lock(h->running_mu_);
      h->running_ = nullptr;
    }
  } clear{this};

  std::string end_error, end_failure;
  std::string pending;
  bool too_long = false;
  uint8_t buf[16384];
  auto take = [&](std::string_view line) {
    json::Json j;
    try {
      j = json::Parse(line);
    } catch (const std::exception&) {
      return;  // a cut or foreign line: nothing for the page
    }
    if (line.find("\"finished\"") != std::string_view::npos && j.is_object()) {
      if (auto it = j.find("error"); it != j.end() && it->is_string()) end_error = it->get<std::string>();
      if (auto it = j.find("failure"); it != j.end() && it->is_string()) end_failure = it->get<std::string>();
    }
    if (shell_ != nullptr) shell_->Emit("fetch", j);
  };
  for (;;) {
    const ssize_t n = child->ReadOut(buf, sizeof buf);
    if (n <= 0) break;
    pending.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      if (nl > kMaxLine) break;
      take(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
    if (pending.size() > kMaxLine) {
      too_long = true;
      break;
    }
  }
  if (!too_long && !pending.empty() && pending.size() <= kMaxLine) take(pending);
  // A line past the bound ends the reading; the child must not be left
  // blocked on a full pipe.
  if (too_long) child->Kill();
  const base::ChildExit exit = child->Wait();
  if (!end_error.empty()) {
    ApiError e = FetchError(end_error, end_failure);
    noteFetch(e.what());
    throw e;
  }
  bool paused;
  {
    std::lock_guard lock(running_mu_);
    paused = fetch_paused_;
  }
  // A pause is no failure: what was fetched stays, the page offers to go on.
  if (paused) {
    noteFetch("paused: the download was paused");
    throw ApiError("paused", "the download was paused");
  }
  const bool ok = WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0 && !too_long;
  if (ok) {
    noteFetch("");
    return;
  }
  const std::string text = too_long ? "a line of the download's output is too long" : exit.text;
  noteFetch("fetch_failed: " + text);
  throw ApiError("fetch_failed", text);
}

void Host::PauseComponents() {
  std::lock_guard lock(running_mu_);
  if (running_ == nullptr) return;
  fetch_paused_ = true;
  running_->Kill();
}

json::Json Host::Permissions() const {
  PermissionContext c{.tavrel = tavrel_, .data_dir = dataDir(), .user = CurrentUserName()};
  if (!tavrel_.empty()) c.status_argv = ServiceArgs("status");
  return ChecksJson(PermissionsOf(c));
}

void Host::PermissionAction(const std::string& check, const std::string& action) {
  PermissionContext c{.tavrel = tavrel_, .data_dir = dataDir(), .user = CurrentUserName()};
  if (!service_.empty()) c.name_args = {"-name", service_};
  c.open = [this](std::vector<std::vector<std::string>> candidates) {
    StartFirstFound(std::move(candidates), "settings", "action_failed");
  };
  try {
    PermissionActionOf(c, check, action);
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    throw ApiError("action_failed", e.what());
  }
}

json::Json Host::waitHealthy(std::chrono::milliseconds limit) const {
  const int64_t deadline = clock_->NowMs() + limit.count();
  for (;;) {
    try {
      return Call("GET", "/admin/v1/status");
    } catch (const std::exception&) {
      // not up yet
    }
    if (clock_->NowMs() >= deadline) break;
    clock_->SleepFor(kHealthyPoll, {});
  }
  throw ApiError("not_healthy",
                 "the worker did not answer in time; see " + (dataDir() / "logs" / "tavrel.log").string());
}

json::Json Host::StartService() {
  if (StartAtLogin()) {
    RestartService();
  } else {
    SetStartAtLogin(true);
  }
  return waitHealthy(kHealthyLimit);
}

}  // namespace tavrel::host
