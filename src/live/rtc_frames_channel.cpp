// The "frames:" data channels of a session: each becomes a frames slot
// pointed at its camera when the channel opens and closed with it.
#include "live/frames_slot.h"
#include "live/rtc_errors.h"
#include "live/rtc_session.h"
#include "webrtc/data_channel.h"

namespace tavrel::live {
namespace {

constexpr const char* kBadChannel =
    "frames channel needs the label frames:<did>:<hd|sd> and must be ordered and reliable";
constexpr const char* kTooMany = "too many frames channels, or label already in use";

}  // namespace

void RtcSession::OnDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  // Other labels ("api", "playback:", "talk:") are not served yet.
  if (channel->label() == "state") return OnStateChannel(channel);
  auto label = ParseFrameLabel(channel->label());
  if (label.frames) AddFramesChannel(channel, label);
}

void RtcSession::AddFramesChannel(const std::shared_ptr<webrtc::DataChannel>& channel, const FrameLabel& label) {
  std::weak_ptr<webrtc::DataChannel> weak_channel = channel;
  auto slot = std::make_shared<FramesSlot>(
      weak_from_this(), *core_, channel->label(), core_->frame_lanes.Sink(channel),
      [weak_channel] {
        if (auto c = weak_channel.lock()) c->Close();
      },
      replay_decode_only_);
  slot->Init(label.did, label.quality);
  std::string code, message;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!label.ok || !channel->ordered() || !channel->reliable()) {
      code = kCodeCameraNotFound;
      message = kBadChannel;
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
  channel->OnClose([weak, weak_slot] {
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
  channel->OnOpen([weak, weak_slot, did = label.did, quality = label.quality] {
    auto self = weak.lock();
    auto slot = weak_slot.lock();
    if (!self || !slot) return;
    self->core_->tasks.Post([slot, did, quality, ticket = slot->Ask()] { slot->Point(did, quality, ticket); });
  });
}

}  // namespace tavrel::live
