// The hub's mDNS advertisement: the phone app finds the pairing listener,
// sees which hub it is, whether it is paired, and its version.
#include "base/log.h"
#include "base/version.h"
#include "httpserver/lan.h"
#include "platform/mdns.h"
#include "worker/worker.h"

namespace tavrel::worker {

platform::TxtRecord Worker::MdnsTxt() {
  return {{"v", "1"}, {"id", WorkerId()}, {"st", Paired() ? "1" : "0"}, {"ver", kVersion}};
}

void Worker::Advertise() {
  if (cfg_.disable_mdns) return;
  if (httpserver::LanIps().empty()) {
    log::Warn("mDNS off: this machine has no private network address");
    return;
  }
  try {
    auto advertiser = platform::MdnsAdvertiser::Start(
        {platform::MdnsInstanceName(Name()), "_tavrel._tcp", static_cast<uint16_t>(pair_port_), MdnsTxt()});
    std::lock_guard lock(mdns_mu_);
    mdns_ = std::move(advertiser);
  } catch (const std::exception& e) {
    log::Warn("mDNS off", {{"kind", KindOf(e)}});
  }
}

void Worker::RefreshMdns() {
  const platform::TxtRecord txt = MdnsTxt();
  std::lock_guard lock(mdns_mu_);
  if (mdns_) mdns_->UpdateTxt(txt);
}

void Worker::StopAdvertising() {
  std::unique_ptr<platform::MdnsAdvertiser> gone;
  {
    std::lock_guard lock(mdns_mu_);
    gone = std::move(mdns_);
  }
}

}  // namespace tavrel::worker
