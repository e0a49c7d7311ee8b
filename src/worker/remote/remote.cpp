// The remote service's frame: its construction, routes and shutdown.
#include "worker/remote/remote.h"

#include "cloud/identity.h"
#include "live/rtc_engine.h"
#include "webrtc/data_channel.h"
#include "worker/hub/routes.h"
#include "worker/owner/ownerkey.h"

namespace tavrel::worker {

Remote::Remote(RemoteOptions options) : opts_(std::move(options)) {
  opts_.engine->SetAPI([this](std::shared_ptr<webrtc::DataChannel> dc, std::shared_ptr<live::RtcSession> session) {
    OnApiChannel(std::move(dc), std::move(session));
  });
}

Remote::~Remote() {
  StopHost();
  CloseChannels();
}

void Remote::BindRoutes(RouteBindings& b) {
  b.Bind("POST", "/v1/cloud/link", this, &Remote::HandleCloudLink);
  b.Bind("DELETE", "/v1/cloud/link", this, &Remote::HandleCloudUnlink);
}

bool Remote::Paired() const { return opts_.owner->Device() != nullptr; }

}  // namespace tavrel::worker
