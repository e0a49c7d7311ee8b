// The "state" data channels of a session: the hub-to-viewer batches
// (queued_state_channel.h) and the viewer's requests with their results.
#include <algorithm>

#include "base/json.h"
#include "live/frames_slot.h"
#include "live/rtc_errors.h"
#include "live/rtc_session.h"
#include "webrtc/data_channel.h"

namespace tavrel::live {
namespace {

// The hub's features, in the order viewers expect them.
constexpr const char* kFeatures[] = {"paused", "keyframe", "auto", "view", "stats", "keyframe_request",
                                     "replay_decode_only", "ice_restart", "binary_api", "prewarm", "handover"};
constexpr size_t kMaxPrewarms = 4;

class DataChannelSink : public StateSink {
 public:
  explicit DataChannelSink(std::weak_ptr<webrtc::DataChannel> channel) : channel_(std::move(channel)) {}
  size_t BufferedAmount() const override {
    auto c = channel_.lock();
    return c ? c->BufferedAmount() : 0;
  }
  bool SendText(std::string_view text) override {
    auto c = channel_.lock();
    return c && c->SendText(text);
  }

 private:
  std::weak_ptr<webrtc::DataChannel> channel_;
};

struct Result {
  std::string code, message;  // empty code: ok
  bool features = false;
  bool mosaic = false;  // "mosaic" among the features
  std::string sdp;      // a renegotiation's answer
};

std::string ResultJson(const std::string& id, const Result& r) {
  json::OrderedJson j;
  j["type"] = "result";
  j["id"] = id;
  j["ok"] = r.code.empty();
  if (!r.code.empty()) {
    json::OrderedJson e;
    e["code"] = r.code;
    e["message"] = r.message;
    j["error"] = std::move(e);
  }
  if (r.features) {
    j["features"] = kFeatures;
    if (r.mosaic) j["features"].push_back("mosaic");
  }
  if (!r.sdp.empty()) j["sdp"] = r.sdp;
  return json::Dump(j);
}

}  // namespace

void RtcSession::OnStateChannel(const std::shared_ptr<webrtc::DataChannel>& dc) {
  std::weak_ptr<webrtc::DataChannel> weak_dc = dc;
  auto channel = std::make_shared<QueuedStateChannel>(std::make_shared<DataChannelSink>(weak_dc), filter_);
  if (!AddStateChannel(channel)) return CloseOnOpen(dc);
  std::weak_ptr<RtcSession> weak = weak_from_this();
  std::weak_ptr<QueuedStateChannel> weak_channel = channel;
  dc->OnOpen([weak, weak_channel] {
    auto self = weak.lock();
    auto channel = weak_channel.lock();
    if (!self || !channel) return;
    for (const auto& s : self->Slots()) channel->Keyed("slots", s.slot, SlotStateJson(s));
    self->core_->hub.Add(channel);
    channel->Start();
  });
  dc->OnClose([weak, weak_channel] {
    auto self = weak.lock();
    auto channel = weak_channel.lock();
    if (!self || !channel) return;
    {
      std::lock_guard lock(self->mu_);
      std::erase(self->state_, channel);
    }
    channel->Close();
    self->core_->hub.Remove(channel.get());
  });
  dc->OnMessage([weak, weak_channel](std::span<const uint8_t> data, bool binary) {
    auto self = weak.lock();
    auto channel = weak_channel.lock();
    if (self && channel) self->OnStateMessage(channel, data, binary);
  });
}

void RtcSession::OnStateMessage(const std::shared_ptr<QueuedStateChannel>& channel, std::span<const uint8_t> data,
                                bool binary) {
  auto request =
      ParseStateRequest({reinterpret_cast<const char*>(data.data()), data.size()}, binary);
  if (!request) return;
  const StateRequest& r = *request;
  Result result;
  if (r.type == "hello") {
    if (std::ranges::count(r.features, "replay_decode_only") > 0) SetReplayDecodeOnly();
    result.features = true;
    result.mosaic = MosaicFeature(r.features);
  } else if (r.type == "stats") {
    NoteApp(r.tiles);  // over kMaxAppTiles tiles: dropped
  } else if (r.type == "subscribe") {
    channel->Subscribe(r.topics);
  } else if (r.type == "keyframe") {
    auto slot = std::dynamic_pointer_cast<FramesSlot>(SlotFor(r.slot));
    if (!slot || !slot->RequestKeyframe()) {
      result = {"unavailable", "no running frames slot with a keyframe, or asked again within a second"};
    }
  } else if (r.type == "retarget") {
    std::vector<SlotTarget> targets;
    for (const auto& t : r.slots) targets.push_back({t.slot, t.did, t.quality, t.view});
    try {
      Retarget(std::move(targets));
    } catch (...) {
      result = {"invalid_request", ViewerMessage(std::current_exception())};
    }
  } else if (r.type == "prewarm") {
    std::vector<std::string> dids;
    if (!r.did.empty()) dids.push_back(r.did);
    dids.insert(dids.end(), r.dids.begin(), r.dids.end());
    if (dids.empty() || dids.size() > kMaxPrewarms) {
      result = {"invalid_request", "prewarm takes did, or dids with up to 4 cameras"};
    } else {
      bool refused = false;
      for (const auto& did : dids) refused |= !Prewarm(did);
      if (refused) result = {"unavailable", "no such camera on this connection, or prewarmed again within a second"};
    }
  } else if (r.type == "mosaic" || r.type == "renegotiate") {
    // They may wait on cameras and the connection: answered when done.
    return QueueMosaicRequest(channel, std::move(*request));
  } else {
    result = {"unknown_type", "unknown message type"};
  }
  if (!r.id.empty()) channel->Reply(ResultJson(r.id, result));
}

void RtcSession::QueueMosaicRequest(const std::shared_ptr<QueuedStateChannel>& channel, StateRequest r) {
  const std::string id = r.id;
  std::weak_ptr<RtcSession> weak = weak_from_this();
  auto run = [weak, channel, r = std::move(r)] {
    auto self = weak.lock();
    if (!self) return;
    Result result;
    try {
      if (r.type == "renegotiate") {
        result.sdp = self->Renegotiate(r.sdp);
      } else {
        self->SetMosaic(r.w, r.h, r.cells);
      }
    } catch (const Error& e) {
      result = {e.Is(kErrBadRequest) ? "invalid_request" : "unavailable", ViewerMessage(std::current_exception())};
    } catch (const std::exception&) {
      result = {"unavailable", ViewerMessage(std::current_exception())};
    }
    if (!r.id.empty()) channel->Reply(ResultJson(r.id, result));
  };
  if (!mosaic_tasks_->Post(std::move(run)) && !id.empty()) {
    channel->Reply(ResultJson(id, {"unavailable", "too many mosaic requests waiting"}));
  }
}

}  // namespace tavrel::live
