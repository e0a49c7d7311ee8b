// The provider registry: the two providers in their fixed order, the
// look-up of a camera's provider, signing out and forgetting cameras.
#include "base/log.h"
#include "camid/camid.h"
#include "live/stream.h"
#include "platform/dataprotect.h"
#include "provider/mihome/provider.h"
#include "provider/rtsp/provider.h"
#include "store/cameras.h"
#include "worker/cameras/cameras.h"
#include "worker/cameras/mihome.h"

namespace tavrel::worker {

std::unique_ptr<provider::Provider> NewMiHome(const MiHomeDeps& deps, const std::filesystem::path& data_dir) {
  provider::mihome::Options o;
  o.session_path = deps.session_path;
  o.protector = platform::DataProtector::ForDataDir(data_dir);
  o.region = deps.read_region;
  o.set_region = deps.write_region;
  const MiHomeSettings& set = deps.settings;
  if (!set.account_base.empty()) o.client.account.account_base = set.account_base;
  if (!set.api_base.empty()) o.client.api_base = set.api_base;
  if (!set.miss_password.empty()) o.client.tutk_password = set.miss_password;
  o.client.account.ca_file = set.ca_file;
  // The provider makes its MIoT spec cache there, with the same trust.
  o.spec_dir = data_dir / "miot-spec";
  o.miot_spec_url = set.miot_spec_url;
  return std::make_unique<provider::mihome::Provider>(std::move(o));
}

void Cameras::InitProviders() {
  MiHomeDeps deps;
  deps.session_path = cfg_.session_path;
  deps.settings = cfg_.mihome;
  deps.read_region = [this]() -> std::string {
    try {
      return store_.Meta("xiaomi_region");
    } catch (const std::exception&) {
      return "";
    }
  };
  deps.write_region = [this](const std::string& region) { store_.SetMeta("xiaomi_region", region); };
  deps.clock = &clock_;
  mih_ = cfg_.new_mihome ? cfg_.new_mihome(deps) : NewMiHome(deps, cfg_.data_dir);
  try {
    mih_->Restore();
  } catch (const std::exception& e) {
    log::Warn("Mi Home sign-in not restored: sign in again", {log::Err(e)});
  }

  provider::rtsp::Options rtsp;
  rtsp.store = &store_;
  rtsp.allow_public = cfg_.allow_public;
  rtsp.clock = &clock_;
  if (cfg_.rtsp_test) cfg_.rtsp_test(rtsp);
  rtsp_ = std::make_unique<provider::rtsp::Provider>(std::move(rtsp));

  provs_ = {mih_.get(), rtsp_.get()};
  for (const provider::Provider* p : provs_) list_mu_[p];
}

provider::Provider* Cameras::ProviderOf(std::string_view camera_id) const {
  const std::string prov = camid::Split(camera_id).first;
  for (provider::Provider* p : provs_) {
    if (p->GetInfo().id == prov) return p;
  }
  return nullptr;
}

bool Cameras::Has(provider::Provider& p, std::string_view capability) {
  for (const auto& c : p.GetInfo().capabilities) {
    if (c == capability) return true;
  }
  return false;
}

void Cameras::SignOut(provider::Provider& p) {
  auto list = ListLock(p);
  p.SignOut();
  const std::string id = p.GetInfo().id;
  ForgetCameras([&id](const std::string& did) { return camid::Split(did).first == id; });
  store::ClearProviderCameras(store_, id, clock_.NowMs());
  list.unlock();
  opts_.sync_analysis();
}

void Cameras::ForgetCameras(const CameraPredicate& accept) {
  std::vector<std::shared_ptr<live::Stream>> closing;
  {
    std::lock_guard lock(mu_);
    closing = TakeStreamsLocked(accept);
    std::erase_if(online_, [&](const auto& entry) { return accept(entry.first); });
  }
  // Closed after the lock: a closing stream waits for its connection task.
  for (auto& s : closing) s->Close();
  Nb()->ForgetCamerasIf(accept);
}

}  // namespace tavrel::worker
