// The data channels of a session by label: "state" channels
// (rtc_state_channel.cpp), "talk:" channels (rtc_talk.cpp), "api" channels
// handed to the engine's hook, and
// "frames:" and "playback:" channels, each a frames slot pointed at its
// camera when the channel opens and closed with it.
#include "camid/camid.h"
#include "live/frames_slot.h"
#include "live/rtc_errors.h"
#include "live/rtc_session.h"
#include "webrtc/data_channel.h"

namespace tavrel::live {
namespace {

constexpr const char* kBadChannel =
    "frames channel needs the label frames:<did>:<hd|sd> and must be ordered and reliable";
constexpr const char* kBadPlayback = "no such playback session, or the channel is not ordered and reliable";
constexpr const char* kNoPlayback = "no such playback session";
constexpr const char* kTooMany = "too many frames channels, or label already in use";
constexpr std::string_view kPlaybackPrefix = "playback:";
constexpr std::string_view kTalkPrefix = "talk:";

// A playback slot's only camera is the recording's stream the hook gave:
// pointing it anywhere else still shows that stream.
class PlaybackHost : public SlotHost {
 public:
  PlaybackHost(std::weak_ptr<RtcSession> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  bool HasSource() const override { return true; }
  std::shared_ptr<Stream> Source(const std::string&, const std::string&) override { return stream_; }
  std::function<void()> Watch(const std::string&) override { return nullptr; }
  void Publish(const SlotState& state) override {
    if (auto s = session_.lock()) s->Publish(state);
  }

 private:
  const std::weak_ptr<RtcSession> session_;
  const std::shared_ptr<Stream> stream_;
};

}  // namespace

void RtcSession::OnDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  const std::string& label = channel->label();
  if (label == "state") return OnStateChannel(channel);
  if (label == "api") return AddApiChannel(channel);
  if (label.starts_with(kPlaybackPrefix)) return AddPlaybackChannel(channel, label.substr(kPlaybackPrefix.size()));
  if (label.starts_with(kTalkPrefix)) return OnTalkChannel(channel, label.substr(kTalkPrefix.size()));
  auto frames = ParseFrameLabel(label);
  if (frames.frames) return AddFramesChannel(channel, frames);
  CloseOnOpen(channel);
}

void RtcSession::CloseOnOpen(const std::shared_ptr<webrtc::DataChannel>& channel) {
  std::weak_ptr<webrtc::DataChannel> weak = channel;
  channel->OnOpen([weak] {
    if (auto c = weak.lock()) c->Close();
  });
}

void RtcSession::AddApiChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  bool take = false;
  if (api_) {
    std::lock_guard lock(mu_);
    ++api_channels_;
    take = !closed_ && api_channels_ <= kMaxApiChannels;
  }
  if (!take) return CloseOnOpen(channel);
  api_(channel, shared_from_this());
}

std::shared_ptr<FramesSlot> RtcSession::NewFramesSlot(const std::shared_ptr<webrtc::DataChannel>& channel,
                                                      std::weak_ptr<SlotHost> host) {
  std::weak_ptr<webrtc::DataChannel> weak_channel = channel;
  return std::make_shared<FramesSlot>(
      std::move(host), *core_, channel->label(), core_->frame_lanes.Sink(channel),
      [weak_channel] {
        if (auto c = weak_channel.lock()) c->Close();
      },
      replay_decode_only_);
}

void RtcSession::AddFramesChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const FrameLabel& label) {
  auto slot = NewFramesSlot(channel, weak_from_this());
  slot->Init(label.did, label.quality);
  bool bad = !label.ok || !channel->ordered() || !channel->reliable();
  ServeFramesSlot(channel, slot, label.did, label.quality, bad ? std::string(kCodeCameraNotFound) : "",
                  bad ? kBadChannel : "", nullptr);
}

void RtcSession::AddPlaybackChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const std::string& id) {
  std::string code(kCodeCameraNotFound), message = kBadPlayback;
  auto [normal, valid] = camid::Normalize(id);
  PlaybackStream found;
  if (playback_ && valid && normal == id && channel->ordered() && channel->reliable()) {
    try {
      found = playback_(id, *this);
      if (found.stream) code.clear();
    } catch (...) {
    }
    if (!code.empty()) message = kNoPlayback;
  }
  auto host = code.empty() ? std::make_shared<PlaybackHost>(weak_from_this(), found.stream) : nullptr;
  auto slot = NewFramesSlot(channel, host);
  slot->Init(found.did, "hd");
  ServeFramesSlot(channel, slot, found.did, "hd", std::move(code), std::move(message), host);
}

void RtcSession::ServeFramesSlot(const std::shared_ptr<webrtc::DataChannel>& channel,
                                 const std::shared_ptr<FramesSlot>& slot, const std::string& did,
                                 const std::string& quality, std::string code, std::string message,
                                 std::shared_ptr<void> keep) {
  std::weak_ptr<webrtc::DataChannel> weak_channel = channel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!code.empty()) {
      // refused before the slot map is looked at
    } else if (slots_.contains(slot->id()) || frames_slots_ >= kMaxFramesSlots) {
      code = kCodeBusy;
      message = kTooMany;
    } else {
      slots_[slot->id()] = slot;
      order_.push_back(slot->id());
      ++frames_slots_;
    }
  }
  std::weak_ptr<FramesSlot> weak_slot = slot;
  if (!code.empty()) {
    // Never registered: the notice, then a graceful close (which still
    // sends what is queued).
    channel->OnOpen([weak_channel, code, message] {
      auto c = weak_channel.lock();
      if (!c) return;
      c->SendText(FrameNoticeJson({.type = "error", .code = code, .message = message}));
      c->Close();
    });
    return;
  }
  std::weak_ptr<RtcSession> weak = weak_from_this();
  channel->OnClose([weak, weak_slot, keep] {
    auto self = weak.lock();
    auto slot = weak_slot.lock();
    if (!self || !slot) return;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->slots_.find(slot->id());
      if (it != self->slots_.end() && it->second == slot) {
        self->slots_.erase(it);
        std::erase(self->order_, slot->id());
        --self->frames_slots_;
      }
    }
    if (!self->core_->tasks.Post([slot] { slot->Close(true); })) slot->Close(true);
  });
  channel->OnOpen([weak, weak_slot, did, quality] {
    auto self = weak.lock();
    auto slot = weak_slot.lock();
    if (!self || !slot) return;
    self->core_->tasks.Post([slot, did, quality, ticket = slot->Ask()] { slot->Point(did, quality, ticket); });
  });
}

}  // namespace tavrel::live
