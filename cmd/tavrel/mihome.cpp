#include "mihome.h"

#include "base/clock.h"
#include "store/store.h"
#include "worker/cameras/mihome.h"

namespace tavrel::cmd {
namespace {

worker::MiHomeFactory& Maker() {
  static worker::MiHomeFactory make;
  return make;
}

}  // namespace

void SetMiHome(worker::MiHomeFactory make) { Maker() = std::move(make); }

std::filesystem::path SessionPath(const std::string& session_flag, const std::filesystem::path& data) {
  return session_flag.empty() ? data / "session.json" : std::filesystem::path(session_flag);
}

std::unique_ptr<provider::Provider> NewMiHome(const std::filesystem::path& data,
                                              const std::filesystem::path& session) {
  worker::MiHomeDeps deps;
  deps.session_path = session;
  // The region lives in the store's meta, as the worker keeps it.
  deps.read_region = [data]() -> std::string {
    try {
      return store::Store::Open(data)->Meta("xiaomi_region");
    } catch (const std::exception&) {
      return "";
    }
  };
  deps.write_region = [data](const std::string& region) { store::Store::Open(data)->SetMeta("xiaomi_region", region); };
  deps.clock = &base::SystemClock();
  return Maker() ? Maker()(deps) : worker::NewMiHome(deps, data);
}

provider::SessionKeeper& KeeperOf(provider::Provider& mi) {
  auto* keeper = dynamic_cast<provider::SessionKeeper*>(&mi);
  if (keeper == nullptr) throw Error("this Mi Home provider keeps no session");
  return *keeper;
}

std::unique_ptr<provider::Provider> RestoreMiHome(const std::filesystem::path& data,
                                                  const std::filesystem::path& session) {
  auto mi = NewMiHome(data, session);
  try {
    KeeperOf(*mi).SavedSession();
  } catch (const std::exception& e) {
    throw Wrap("no session (run \"tavrel login\" first)", e);
  }
  mi->Restore();
  return mi;
}

}  // namespace tavrel::cmd
