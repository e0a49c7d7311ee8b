// The hub's mDNS advertisement: the phone app finds the pairing listener,
// sees which hub it is, whether it is paired, and its version.
#include "base/log.h"
#include "base/version.h"
#include "httpserver/lan.h"
#include "platform/mdns.h"
#include "worker/hub/config.h"
#include "worker/upkeep/upkeep.h"

namespace tavrel::worker {

platform::TxtRecord Upkeep::MdnsTxt() {
  return {{"v", "1"}, {"id", opts_.worker_id}, {"st", opts_.paired() ? "1" : "0"}, {"ver", kVersion}};
}

void Upkeep::Advertise() {
  if (cfg_.disable_mdns) return;
  if (httpserver::LanIps().empty()) {
    log::Warn("mDNS off: this machine has no private network address");
    return;
  }
  try {
    auto advertiser = platform::MdnsAdvertiser::Start(
        {platform::MdnsInstanceName(opts_.name()), "_tavrel._tcp", static_cast<uint16_t>(opts_.pair_port), MdnsTxt()});
    std::lock_guard lock(mdns_mu_);
    mdns_ = std::move(advertiser);
  } catch (const std::exception& e) {
    log::Warn("mDNS off", {{"kind", KindOf(e)}});
  }
}

void Upkeep::RefreshMdns() {
  const platform::TxtRecord txt = MdnsTxt();
  std::lock_guard lock(mdns_mu_);
  if (mdns_) mdns_->UpdateTxt(txt);
}

}  // namespace tavrel::worker
