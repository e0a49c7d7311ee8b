// The worker's side of the sessions' "api" data channels: the engine's hook,
// the route table the channels run, and the channel each data channel gets.
#include "live/rtc_engine.h"
#include "live/rtc_session.h"
#include "webrtc/data_channel.h"
#include "worker/liveview/live_view.h"
#include "worker/remote/api_channel.h"
#include "worker/remote/data_channel_link.h"
#include "worker/shares/viewer_registry.h"
#include "worker/worker.h"

namespace tavrel::worker {

void Worker::InstallApiChannels() {
  rtc_->SetAPI([this](std::shared_ptr<webrtc::DataChannel> dc, std::shared_ptr<live::RtcSession> session) {
    OnApiChannel(std::move(dc), std::move(session));
  });
}

void Worker::OnApiChannel(std::shared_ptr<webrtc::DataChannel> dc, std::shared_ptr<live::RtcSession> session) {
  auto principal = ApiPrincipalOf(session);
  if (!principal) {
    // Only sessions whose opener is known get an API: others have no
    // principal to serve under.
    dc->Close();
    return;
  }
  ServeApiChannel(std::move(dc), std::move(session), std::move(*principal));
}

std::optional<ApiPrincipal> Worker::ApiPrincipalOf(const std::shared_ptr<live::RtcSession>& session) {
  if (liveview_->Holds(session)) {
    // A local session's tag is the share's view when a shared viewer opened
    // it (live_sessions.cpp); the owner's sessions carry the owner mark.
    return ApiPrincipal{std::static_pointer_cast<const GrantView>(session->Tag()), session->Owner(), {}};
  }
  // A session admitted through the cloud was registered, with whom it
  // admitted, before its answer left: before any of its channels opened.
  auto entry = registry_->EntryOf(session);
  if (!entry || !entry->remote) return std::nullopt;
  if (entry->view) return ApiPrincipal{entry->view, false, {}};
  // A remote owner starts as a viewer that stands while its offer's key
  // counts, and proves a key on the channel to become the owner's.
  if (entry->cloud_owner && !entry->offer_key.empty()) return ApiPrincipal{nullptr, false, entry->offer_key};
  return std::nullopt;
}

const httpserver::Handler& Worker::ApiChannelMux() {
  std::call_once(api_mux_once_, [this] {
    // The listener's table under its own name; without the listener's
    // certificate check, as each channel stamps its caller itself.
    api_mux_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{.listener = "api-channel", .quiet = QuietRoutes(), .clock = &clock_},
        ApiRoutes(ApiBindings()));
  });
  return *api_mux_;
}

std::shared_ptr<ApiChannel> Worker::NewApiChannel(std::unique_ptr<ApiLink> link,
                                                  std::shared_ptr<live::RtcSession> session, ApiPrincipal principal) {
  ApiChannelDeps deps;
  deps.mux = &ApiChannelMux();
  deps.owner = &owner_keys_;
  deps.worker_id = WorkerId();
  deps.clock = &clock_;
  deps.hub_budget = &api_bodies_;
  deps.start = [this](std::function<void(std::stop_token)> fn) { api_tasks_.Start(std::move(fn)); };
  return ApiChannel::New(deps, std::move(link), std::move(principal), std::move(session));
}

void Worker::ServeApiChannel(std::shared_ptr<webrtc::DataChannel> dc, std::shared_ptr<live::RtcSession> session,
                             ApiPrincipal principal) {
  auto channel = NewApiChannel(std::make_unique<DataChannelLink>(dc), std::move(session), std::move(principal));
  dc->OnOpen([channel] { channel->OnOpen(); });
  dc->OnMessage([channel](std::span<const uint8_t> data, bool binary) { channel->OnMessage(data, binary); });
  dc->OnClose([channel] { channel->OnClosed(); });
}

}  // namespace tavrel::worker
