// The reset command.
#include <cstdio>
#include <map>

#include "base/json.h"
#include "base/log.h"
#include "cloud/cloud.h"
#include "cloud/cloud_link.h"
#include "cloud/identity.h"
#include "pair.h"
#include "platform/dataprotect.h"
#include "worker/admin/admin_client.h"
#include "worker/hub/serve_flags.h"
#include "worker/reset.h"
#include "worker/wipe.h"
#include "worker/worker.h"

namespace tavrel::cmd {
namespace {

const std::map<std::string, std::string, std::less<>> kLevelText = {
    {"owner", "forgets the owner's device and makes a new setup code; keeps cameras, people, rules, video and accounts"},
    {"accounts",
     "signs out of Mi Home and / or unlinks the cloud account; keeps the owner, people, rules, video and cameras "
     "entered by hand"},
    {"video", "deletes the recordings and event clips (pinned clips are kept unless -keep-pinned=false)"},
    {"recognition", "deletes people, groups, samples and what was learned from them; keeps video, rules, accounts, owner"},
    {"factory", "erases everything, the identity included: this becomes a new mini PC"},
};

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

void PrintReset(const worker::ResetResult& r) {
  std::printf("Reset %s done.\n  erased: %s\n", r.level.c_str(), Joined(r.erased).c_str());
  if (!r.kept.empty()) std::printf("  kept:   %s\n", Joined(r.kept).c_str());
  if (!r.setup_code.empty()) {
    // Two groups of four, as the code is shown everywhere else.
    std::string code = r.setup_code.size() == 8 ? r.setup_code.substr(0, 4) + "-" + r.setup_code.substr(4) : r.setup_code;
    std::printf("  new setup code: %s\n", code.c_str());
  }
  if (r.restart) std::printf("The worker starts again as a new, unpaired mini PC.\n");
}

worker::ResetResult ResultOf(const json::Json& j) {
  worker::ResetResult r;
  r.level = j.value("level", "");
  r.erased = j.value("erased", std::vector<std::string>{});
  r.kept = j.value("kept", std::vector<std::string>{});
  r.setup_code = j.value("setup_code", "");
  r.restart = j.value("restart", false);
  return r;
}

// Without a worker: tell the cloud (best effort), wipe, journal.
void FactoryReset(const std::filesystem::path& data) {
  std::optional<cloud::CloudLink> link;
  try {
    link = cloud::LoadCloudLink(data / "cloud.json");
  } catch (const std::exception&) {
    // An unreadable link file tells nothing.
  }
  if (link) {
    try {
      auto identity = cloud::Identity::LoadOrCreate(data / "identity.json", platform::DataProtector::ForDataDir(data));
      cloud::Cloud(link->url, identity).Unlink();
    } catch (const std::exception&) {
      std::fputs("warning: the cloud could not be told; remove this mini PC from the account in the app.\n", stdout);
    }
  }
  // Marked first, so a reset cut short is finished by the next start.
  worker::MarkReset(data, "cli");
  worker::FinishFactoryReset(data, data / "session.json", "cli");
  std::fputs("Reset done. \"tavrel serve\" will show a new setup code.\n", stdout);
}

}  // namespace

void Reset(Args args) {
  base::FlagSet flags("reset");
  std::string data, level;
  bool confirm = false, keep_pinned = true, xiaomi = true, cloud = true;
  worker::DataFlag(flags, &data);
  flags.String("level", &level, "factory", "owner | accounts | video | recognition | factory");
  flags.Bool("confirm", &confirm, false, "required: really do it");
  flags.Bool("keep-pinned", &keep_pinned, true, "video: keep pinned event clips");
  flags.Bool("xiaomi", &xiaomi, true, "accounts: sign out of Mi Home (cameras entered by hand stay)");
  flags.Bool("cloud", &cloud, true, "accounts: unlink from the cloud account");
  ParseOrExit(flags, args);

  auto text = kLevelText.find(level);
  if (text == kLevelText.end()) throw Error("-level must be owner, accounts, video, recognition or factory");
  if (!confirm) throw Error("reset " + level + " " + text->second + " in " + data + "; pass --confirm to do it");

  try {
    json::Json status = worker::AdminDo(data, "GET", "/admin/v1/status");
    json::Json request = {{"level", level},
                          {"confirm", status.value("worker_id", "")},
                          {"xiaomi", xiaomi},
                          {"cloud", cloud},
                          {"keep_pinned", keep_pinned}};
    PrintReset(ResultOf(worker::AdminDo(data, "POST", "/admin/v1/reset", request)));
    return;
  } catch (const Error& e) {
    if (!e.Is(worker::kErrNoWorker)) throw;
  }

  if (level == "factory") {
    FactoryReset(data);
    return;
  }
  // A short-lived worker on loopback does the level as a running one would.
  worker::Config c;
  c.data_dir = data;
  c.pair_addr = "127.0.0.1:0";
  c.api_addr = "127.0.0.1:0";
  c.rtc.listen = ":0";
  c.no_announce = true;
  c.disable_recording = true;
  c.disable_mdns = true;
  log::SetSink([](std::string_view) {});
  auto w = worker::Worker::New(c);
  worker::ResetResult r = w->Reset({level, w->WorkerId(), xiaomi, cloud, keep_pinned}, "cli");
  // A code made here is not shown: pair shows one.
  r.setup_code.clear();
  PrintReset(r);
}

}  // namespace tavrel::cmd
