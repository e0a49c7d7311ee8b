#include "pair.h"

#include <cstdio>
#include <iostream>

#include "base/json.h"
#include "cloud/identity.h"
#include "httpserver/lan.h"
#include "platform/dataprotect.h"
#include "store/store.h"
#include "worker/admin/admin_client.h"
#include "worker/hub/serve_flags.h"
#include "worker/owner/pair.h"

namespace tavrel::cmd {
namespace {

constexpr const char* kNoLanWarning = "warning: this machine has no home network address; the app will not reach it.\n";

void Show(std::string_view worker_id, std::string_view host_port, bool lan, std::string_view code) {
  worker::ShowSetupCode(std::cout, StdoutIsConsole(), worker_id, host_port, code);
  if (!lan) std::fputs(kNoLanWarning, stdout);
}

}  // namespace

void Pair(Args args) {
  base::FlagSet flags("pair");
  std::string data;
  int64_t port = 0;
  worker::DataFlag(flags, &data);
  flags.Int("port", &port, 8443, "port of the pairing listener of \"tavrel serve\"");
  ParseOrExit(flags, args);
  if (port < 1 || port > 65535) throw Error("-port must be 1 to 65535");

  try {
    json::Json r = worker::AdminDo(data, "POST", "/admin/v1/pair");
    Show(r.value("worker_id", ""), r.value("host_port", ""), r.value("lan", false), r.value("code", ""));
    std::fputs("Running \"tavrel pair\" again replaces the code.\n", stdout);
    return;
  } catch (const worker::AdminError& e) {
    if (e.code() == "already_paired") {
      throw Error(
          "this mini PC is already paired; \"tavrel reset --level owner --confirm\" lets another device pair, "
          "keeping all data");
    }
    throw;
  } catch (const Error& e) {
    if (!e.Is(worker::kErrNoWorker)) throw;
  }

  // No worker: the code goes into the store, where serve finds it.
  auto store = store::Store::Open(data);
  auto identity = cloud::Identity::LoadOrCreate(store->Path("identity.json"),
                                                platform::DataProtector::ForDataDir(data));
  std::string code;
  try {
    code = worker::NewSetupCode(*store);
  } catch (const Error& e) {
    if (!e.Is(store::kErrAlreadyPaired)) throw;
    const std::string owner = store::GetPairing(*store).owner_name;
    throw Error("this mini PC is already paired with " + json::Json(owner).dump() +
                "; \"tavrel reset --level owner --confirm\" lets another device pair, keeping all data");
  }
  auto [host_port, lan] = httpserver::LanHostPort(static_cast<uint16_t>(port));
  Show(identity->WorkerId(), host_port, lan, code);
  std::fputs("The code works while \"tavrel serve\" is running. Running \"tavrel pair\" again replaces it.\n", stdout);
}

}  // namespace tavrel::cmd
