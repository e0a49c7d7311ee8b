#include "update.h"

#include <cstdio>
#include <cstdlib>

#include "base/flags.h"
#include "base/json.h"
#include "base/version.h"
#include "platform/admin_socket.h"
#include "platform/machine.h"
#include "release/install.h"
#include "release/marker.h"
#include "service.h"
#include "worker/admin/admin_client.h"
#include "worker/admin/journal.h"
#include "worker/hub/serve_flags.h"

namespace tavrel::cmd {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPlatform = "linux/amd64";

[[noreturn]] void Rollback(const fs::path& data, const UpdateHooks& hooks, const std::string& cause,
                            const std::optional<ServiceRecord>& record, const release::Marker& staged) {
  if (!release::ReadMarker(data)) throw Error(cause + "; the new version already rolled back to the previous binary");
  try {
    release::Rollback(staged.exe, staged.previous);
  } catch (const std::exception& e) {
    throw Error(cause + "; rolling back failed too: " + e.what());
  }
  release::RemoveMarker(data);
  worker::Journal(data, "update.rollback", "cli", {staged.from, staged.to});
  if (record) {
    try {
      hooks.restart(data, *record);
    } catch (const std::exception& e) {
      throw Error(cause + "; the previous binary is back but the service did not restart: " + e.what());
    }
  }
  throw Error(cause + "; the previous binary is back");
}

}  // namespace

std::string UpdateUrl(const fs::path& data, const std::string& url_flag) {
  if (!url_flag.empty()) return url_flag;
  if (auto r = ReadServiceRecord(data); r && r->args) {
    const auto& a = *r->args;
    for (size_t i = 0; i < a.size(); ++i) {
      if ((a[i] == "-update-url" || a[i] == "--update-url") && i + 1 < a.size()) return a[i + 1];
      for (std::string_view p : {"-update-url=", "--update-url="}) {
        if (a[i].starts_with(p)) return a[i].substr(p.size());
      }
    }
  }
  const char* env = std::getenv("TAVREL_UPDATE_URL");
  return env != nullptr ? env : "";
}

UpdateResult ApplyUpdate(const fs::path& data, const fs::path& exe, const release::PublicKey& key, bool allow_http,
                         const release::FetchResult& fetched, const UpdateHooks& hooks) {
  if (fetched.refused) throw *fetched.refused;
  if (!fetched.artifact) throw release::UpdateError(std::string(release::kNoArtifact));
  UpdateResult result;
  result.from = kVersion;
  result.to = fetched.manifest.version;
  const std::optional<ServiceRecord> record = ReadServiceRecord(data);
  if (!record && hooks.running(data)) {
    throw Error("a worker is running on this directory without the service: stop it first, update, start it again");
  }
  release::StageInputs in;
  in.allow_http = allow_http;
  in.key = key;
  in.exe = exe;
  in.data_dir = data;
  in.from = result.from;
  in.to = result.to;
  in.now_ms = hooks.clock->NowMs();
  const release::Marker staged = release::Stage(*fetched.artifact, in);
  result.previous = staged.previous;
  worker::Journal(data, "update.apply", "cli", {result.from, result.to});
  if (!record) {
    std::fputs("installed; start the worker: it confirms the update after running 10 s, or the previous binary "
               "comes back\n",
               stderr);
    return result;
  }
  result.service = true;
  try {
    hooks.restart(data, *record);
  } catch (const std::exception& e) {
    Rollback(data, hooks, std::string("restarting the service: ") + e.what(), record, staged);
  }
  const int64_t end = hooks.clock->NowMs() + hooks.timeout.count();
  for (;;) {
    if (hooks.version(data) == result.to && !release::ReadMarker(data)) {
      result.healthy = true;
      return result;
    }
    if (hooks.clock->NowMs() >= end) break;
    hooks.clock->SleepFor(hooks.poll, {});
  }
  Rollback(data, hooks,
           "version " + result.to + " did not report healthy within " +
               base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(hooks.timeout)),
           record, staged);
}

UpdateHooks DefaultUpdateHooks() {
  UpdateHooks h;
  h.running = [](const fs::path& dir) { return platform::AdminRunning(dir); };
  h.restart = [](const fs::path& dir, const ServiceRecord& r) {
    platform::ServiceSpec spec = ServiceFromRecord(r, dir.string());
    RestartServiceFor(spec);
  };
  h.version = [](const fs::path& dir) -> std::string {
    try {
      return worker::AdminDo(dir, "GET", "/admin/v1/status").value("version", "");
    } catch (const std::exception&) {
      return "";
    }
  };
  return h;
}

void Update(Args args) {
  if (args.empty() || (args[0] != "check" && args[0] != "apply")) {
    std::fputs("usage: tavrel update check|apply [-data dir] [-url manifest-url]\n", stderr);
    std::exit(2);
  }
  const std::string sub = args[0];
  base::FlagSet flags("update " + sub);
  std::string data, url, exe;
  bool allow_http = false;
  worker::DataFlag(flags, &data);
  flags.String("url", &url, "", "the release manifest (default: the service's -update-url, then $TAVREL_UPDATE_URL)");
  flags.String("exe", &exe, "", "the binary to replace (default this one)");
  flags.Bool("allow-http", &allow_http, false, "DEVELOPMENT ONLY: accept an http manifest URL");
  ParseOrExit(flags, args.subspan(1));
  const std::string address = UpdateUrl(data, url);
  if (address.empty()) throw Error("no update URL: pass -url or install the service with -- -update-url …");
  release::PublicKey key;
  try {
    key = release::Key(release::BuiltInKeyText());
  } catch (const std::exception&) {
    throw Error("this build has no release key: it cannot verify updates");
  }
  if (sub == "check") {
    nlohmann::json out = {{"current", kVersion}, {"latest", ""}, {"notes", ""}, {"available", false}};
    try {
      auto f = release::Fetch(address, allow_http, key, kVersion, kPlatform);
      out["latest"] = f.manifest.version;
      out["notes"] = f.manifest.notes;
      if (f.refused) {
        out["reason"] = f.refused->what();
      } else {
        out["available"] = f.artifact.has_value();
        if (!f.artifact) out["reason"] = std::string(release::kNoArtifact);
      }
    } catch (const std::exception& e) {
      out["reason"] = e.what();
    }
    std::printf("%s\n", out.dump().c_str());
    return;
  }
  auto fetched = release::Fetch(address, allow_http, key, kVersion, kPlatform);
  const fs::path target = exe.empty() ? platform::RunningProgram() : fs::path(exe);
  UpdateResult r = ApplyUpdate(data, target, key, allow_http, fetched, DefaultUpdateHooks());
  nlohmann::ordered_json j = {
      {"from", r.from}, {"to", r.to}, {"service", r.service}, {"healthy", r.healthy}, {"previous", r.previous}};
  std::printf("%s\n", j.dump().c_str());
}

}  // namespace tavrel::cmd
