#include "host.h"

#include <ctime>

#include "api_error.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "hub_call.h"
#include "pairing_link.h"
#include "permissions.h"
#include "redact.h"
#include "shell.h"
#include "tray_model.h"

namespace tavrel::host {
namespace fs = std::filesystem;
namespace {

// Console commands that move data or install a service may take a while;
// they are bounded all the same, as is what they print.
constexpr std::chrono::minutes kConsoleLimit{30};
constexpr size_t kConsoleOutputLimit = 1024 * 1024;

// Ids inserted into a route path: a "/", "?" or "#" would change the route.
bool GoodId(const std::string& id) { return !id.empty() && id.find_first_of("/?#") == std::string::npos; }

ApiError NoTavrel() { return ApiError("no_tavrel", "the tavrel command was not found"); }

std::string TrimText(std::string_view s) { return std::string(base::Trim(s)); }

// The keys of from that pass keep, copied into a new object.
template <typename Keep>
json::Json CopyKeys(const json::Json& from, std::initializer_list<const char*> keys, Keep keep) {
  json::Json out = json::Json::object();
  for (const char* k : keys) {
    if (auto it = from.find(k); it != from.end() && keep(*it)) out[k] = *it;
  }
  return out;
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace

Host::Host(fs::path dir, std::string tavrel, std::string service, std::string lang, fs::path support)
    : dir_(std::move(dir)),
      lang_(std::move(lang)),
      tavrel_(std::move(tavrel)),
      service_(std::move(service)),
      support_(std::move(support)) {}

fs::path Host::dataDir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

std::string Host::lang() const {
  std::lock_guard lock(mu_);
  return lang_;
}

bool Host::paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

json::Json Host::Call(std::string_view method, std::string_view path, const std::optional<json::Json>& body) const {
  return HubCall(dataDir(), method, path, body);
}

json::Json Host::Info() const {
  return {{"data_dir", dataDir().string()}, {"os", "linux"}, {"lang", lang()}, {"service_control", !tavrel_.empty()}};
}

json::Json Host::Overview() const {
  json::Json out = json::Json::object();
  try {
    out["status"] = Call("GET", "/admin/v1/status");
  } catch (const std::exception&) {
    return {{"running", false}};
  }
  out["running"] = true;
  static constexpr std::pair<const char*, const char*> kRoutes[] = {
      {"cameras", "/admin/v1/cameras"}, {"storage", "/admin/v1/storage"},        {"cloud", "/admin/v1/cloud"},
      {"grants", "/admin/v1/grants"},   {"events", "/admin/v1/events?limit=20"}, {"update", "/admin/v1/update"},
      {"owner", "/admin/v1/owner"},
  };
  for (const auto& [key, path] : kRoutes) {
    try {
      out[key] = Call("GET", path);
    } catch (const std::exception&) {
      // A route that fails leaves its key out; the page shows what came.
    }
  }
  return out;
}

json::Json Host::Journal() const {
  json::Json reply = Call("GET", "/admin/v1/journal");
  json::Json items =
      reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"] : json::Json::array();
  std::reverse(items.begin(), items.end());
  return items;
}

bool Host::RecordingPaused() const {
  try {
    const json::Json s = Call("GET", "/admin/v1/status");
    return s.at("recording").at("paused").get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

json::Json Host::Pairing() const {
  json::Json reply;
  try {
    reply = Call("POST", "/admin/v1/pair");
  } catch (const ApiError& e) {
    if (e.code() == "already_paired") return {{"paired", true}};
    throw;
  }
  std::string code, id, host_port;
  bool lan = false;
  try {
    code = reply.at("code").get<std::string>();
    id = reply.at("worker_id").get<std::string>();
    host_port = reply.at("host_port").get<std::string>();
    lan = reply.at("lan").get<bool>();
  } catch (const std::exception& e) {
    throw Wrap("pairing reply", e);
  }
  return {{"paired", false},
          {"code", code},
          {"qr", QrModules(PairingLink(id, host_port, code))},
          {"address", DisplayAddress(host_port)},
          {"lan", lan}};
}

json::Json Host::SetStorage(const json::Json& settings) const { return Call("PUT", "/admin/v1/storage", settings); }

void Host::SetRecordingPaused(bool paused) const {
  Call("POST", paused ? "/admin/v1/recording/pause" : "/admin/v1/recording/resume");
  if (shell_ != nullptr) shell_->RefreshTrayLater();
}

void Host::SetGrantBlocked(const std::string& id, bool blocked) const {
  if (!GoodId(id)) throw InvalidRequest("bad grant id");
  Call("POST", "/admin/v1/grants/" + id + (blocked ? "/block" : "/unblock"));
}

void Host::RemoveOwnerDevice(const std::string& id) const {
  if (!GoodId(id)) throw InvalidRequest("bad device id");
  Call("DELETE", "/admin/v1/owner/devices/" + id);
}

void Host::SetAnnounce(bool announce) const { Call("PUT", "/admin/v1/cloud", json::Json{{"announce", announce}}); }

json::Json Host::CheckUpdate() const { return Call("POST", "/admin/v1/update/check"); }

json::Json Host::Audio() const { return Call("GET", "/admin/v1/audio"); }

json::Json Host::SetAudio(const json::Json& settings) const {
  // A key present with null is copied too: null is how the page clears it.
  json::Json body = CopyKeys(settings, {"output", "volume"}, [](const json::Json&) { return true; });
  if (body.empty()) throw InvalidRequest("nothing to change");
  return Call("PUT", "/admin/v1/audio", body);
}

json::Json Host::TestAudio(const json::Json& test) const {
  json::Json body =
      CopyKeys(test, {"mode", "text", "tone", "volume", "lang"}, [](const json::Json& v) { return !v.is_null(); });
  try {
    return Call("POST", "/admin/v1/audio/test", body);
  } catch (const ApiError& e) {
    if (e.code() != "rate_limited") throw;
    return {{"ok", false}, {"error", "rate_limited"}, {"retry_after", e.retry_after()}};
  }
}

json::Json Host::Reset(const ResetInput& in) const {
  const json::Json status = Call("GET", "/admin/v1/status");
  std::string worker_id, name;
  try {
    worker_id = status.at("worker_id").get<std::string>();
    name = status.at("name").get<std::string>();
  } catch (const std::exception& e) {
    throw Wrap("status reply", e);
  }
  if (in.level == "owner") {
    Authenticate(in.reason);
  } else if (in.level == "factory" || in.level == "recognition") {
    if (TrimText(in.typed) != name) throw ApiError("name_mismatch", "the typed name is not this mini PC's");
    Authenticate(in.reason);
  } else if (in.level != "accounts" && in.level != "video") {
    throw InvalidRequest("unknown level");
  }
  json::Json body = {{"level", in.level}, {"confirm", worker_id}};
  if (in.xiaomi) body["xiaomi"] = *in.xiaomi;
  if (in.cloud) body["cloud"] = *in.cloud;
  if (in.keep_pinned) body["keep_pinned"] = *in.keep_pinned;
  return Call("POST", "/admin/v1/reset", body);
}

void Host::Authenticate(const std::string& reason) const {
  // This is a confirmation at the desk, not the guard of the reset: the
  // admin socket's peer check is what lets only this account reach it.
  const ApiError refused("not_authenticated", "not authenticated");
  if (shell_ == nullptr) throw refused;
  std::optional<Secret> password =
      shell_->AskPassword("Tavrelon Host: " + (reason.empty() ? std::string("reset this mini PC") : reason));
  if (!password) throw refused;
  const bool ok = PamCheck(pam_service_, CurrentUserName(), *password);
  password->Wipe();
  if (!ok) throw refused;
}

std::string Host::ChooseDataLocation() const {
  if (shell_ == nullptr) return "";
  const std::string chosen = shell_->ChooseFolder();
  if (chosen.empty()) return "";
  std::error_code ec;
  fs::directory_iterator it(chosen, ec);
  // A folder that holds something gets a folder of our own inside it.
  if (!ec && it != fs::directory_iterator()) return (fs::path(chosen) / "Tavrelon").string();
  return chosen;
}

void Host::NeedTavrel() const {
  if (tavrel_.empty()) throw NoTavrel();
}

json::Json Host::MoveData(const std::string& to) {
  NeedTavrel();
  base::ProcessOptions opt;
  opt.limit = kConsoleLimit;
  opt.max_out = kConsoleOutputLimit;
  base::ProcessResult r;
  try {
    r = base::RunProcess({tavrel_, "data", "move", "-data", dataDir().string(), "-to", to}, opt);
  } catch (const std::exception& e) {
    throw ApiError("move_failed", e.what());
  }
  const std::string out(r.out.begin(), r.out.end());
  if (r.exit_code != 0) {
    std::string msg = TrimText(r.err);
    if (msg.starts_with("error: ")) msg.erase(0, 7);
    if (msg.empty()) msg = "exit status " + std::to_string(r.exit_code);
    throw ApiError("move_failed", msg);
  }
  std::string_view rest = base::Trim(out);
  const size_t nl = rest.rfind('\n');
  const std::string_view last = base::Trim(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
  json::Json result;
  try {
    result = json::Parse(last);
    if (!result.is_object()) throw Error("not an object");
  } catch (const std::exception&) {
    throw ApiError("move_failed", "unexpected answer: " + std::string(rest));
  }
  std::string dest = to;
  if (auto it = result.find("to"); it != result.end() && it->is_string() && !it->get<std::string>().empty()) {
    dest = it->get<std::string>();
  }
  {
    std::lock_guard lock(mu_);
    dir_ = dest;
  }
  return result;
}

void Host::OpenFolder(const std::string& which) {
  fs::path dir = dataDir();
  std::error_code ec;
  if (which == "recordings" && fs::is_directory(dir / "Recordings", ec)) dir /= "Recordings";
  if (which == "logs" && fs::is_directory(dir / "logs", ec)) dir /= "logs";
  const auto opener = FindOnPath("xdg-open");
  if (!opener) throw Error("xdg-open was not found");
  children_.Start({*opener, dir.string()});
}

std::vector<std::string> Host::ServiceArgs(const std::string& verb) const {
  std::vector<std::string> argv{tavrel_, "service", verb, "-data", dataDir().string()};
  if (!service_.empty()) argv.insert(argv.end(), {"-name", service_});
  return argv;
}

bool Host::StartAtLogin() const {
  if (tavrel_.empty()) return false;
  base::ProcessOptions opt;
  opt.max_out = kConsoleOutputLimit;
  try {
    const auto r = base::RunProcess(ServiceArgs("status"), opt);
    const std::string out(r.out.begin(), r.out.end());
    return r.exit_code == 0 && out.find(": installed") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// Runs a service verb, its output and errors read together.
void RunServiceVerb(const std::vector<std::string>& argv) {
  base::ProcessOptions opt;
  opt.limit = kConsoleLimit;
  opt.max_out = kConsoleOutputLimit;
  base::ProcessResult r;
  try {
    r = base::RunProcess(argv, opt);
  } catch (const std::exception& e) {
    throw ApiError("service_failed", e.what());
  }
  if (r.exit_code != 0) {
    const std::string out(r.out.begin(), r.out.end());
    std::string text = TrimText(out + r.err);
    if (text.empty()) text = "exit status " + std::to_string(r.exit_code);
    throw ApiError("service_failed", text);
  }
}

}  // namespace

void Host::SetStartAtLogin(bool on) const {
  NeedTavrel();
  std::vector<std::string> argv = ServiceArgs(on ? "install" : "uninstall");
  if (on) {
    // The same serve flags as the background fix: the hub must find what
    // the wizard downloaded.
    argv.push_back("--");
    const std::vector<std::string> flags = ServeFlags(dataDir());
    argv.insert(argv.end(), flags.begin(), flags.end());
  }
  RunServiceVerb(argv);
}

void Host::RestartService() const {
  NeedTavrel();
  RunServiceVerb(ServiceArgs("restart"));
}

std::string Host::ExportLogs() const {
  const auto log = base::ReadFile(dataDir() / "logs" / "tavrel.log");
  if (!log) throw ApiError("no_log", "no log file yet (the worker writes one when it runs as a service)");
  if (shell_ == nullptr) return "";
  const std::string path = shell_->ChooseSaveFile("tavrel-log-" + Today() + ".txt");
  if (path.empty()) return "";
  // 0600 through a temporary file: a reader never sees half a log.
  base::WriteFileAtomic(path, Redact(*log), {.unique_temp = true});
  return path;
}

void Host::ShowWindow(const std::string& page) const {
  if (shell_ == nullptr) return;
  shell_->ShowWindow();
  if (!page.empty()) shell_->Emit("page", page);
}

void Host::HideWindow() const {
  if (shell_ != nullptr) shell_->HideWindow();
}

void Host::StartFirstFound(std::vector<std::vector<std::string>> candidates, const std::string& name,
                           const std::string& code) {
  for (auto& argv : candidates) {
    const auto exe = FindOnPath(argv[0]);
    if (!exe) continue;
    argv[0] = *exe;
    try {
      children_.Start(argv);
    } catch (const std::exception& e) {
      throw ApiError(code, e.what());
    }
    return;
  }
  throw ApiError(code, "no " + name + " settings app found on this system");
}

void Host::OpenSoundSettings(const std::string& name) {
  if (name == "sound") {
    StartFirstFound({{"gnome-control-center", "sound"}, {"systemsettings", "kcm_pulseaudio"}, {"pavucontrol"}}, name,
                    "no_settings");
  } else if (name == "bluetooth") {
    StartFirstFound({{"gnome-control-center", "bluetooth"}, {"systemsettings", "kcm_bluetooth"}, {"blueman-manager"}},
                    name, "no_settings");
  } else {
    throw InvalidRequest("unknown settings " + name);
  }
}

void Host::OpenSystemSettings(const std::string& name) {
  if (name == "network") {
    StartFirstFound({{"gnome-control-center", "network"}}, name, "action_failed");
  } else if (name == "storage") {
    StartFirstFound({{"gnome-disks"}, {"baobab"}}, name, "action_failed");
  } else {
    throw InvalidRequest("unknown settings page " + name);
  }
}

void Host::RefreshMenu() {
  std::optional<json::Json> status;
  try {
    status = Call("GET", "/admin/v1/status");
  } catch (const std::exception&) {
    // Shown as not running; nothing is reported elsewhere.
  }
  const TrayView view = TrayViewFor(lang(), status);
  {
    std::lock_guard lock(mu_);
    paused_ = view.paused;
  }
  if (shell_ != nullptr) shell_->ApplyTray(view);
}

void Host::TogglePause() {
  try {
    SetRecordingPaused(!paused());
  } catch (const std::exception&) {
    return;  // the next refresh shows the hub as it is
  }
  if (shell_ != nullptr) shell_->Emit("refresh", nullptr);
}

}  // namespace tavrel::host
