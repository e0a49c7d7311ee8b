#include "live/video_fanout.h"

#include <algorithm>
#include <cstdio>

#include "codec/nal.h"
#include "webrtc/h264_packetizer.h"
#include "webrtc/h265_packetizer.h"
#include "webrtc/media_port.h"

namespace tavrel::live {

std::string SourceFmtp(const Frame& frame) {
  if (frame.codec != "H264" || !frame.data) return "";
  for (auto unit : codec::SplitAnnexB(*frame.data)) {
    // RFC 6184 §8.1: profile_idc, the constraint flags and level_idc are
    // the three bytes after the SPS's NAL header.
    if (unit.size() >= 4 && (unit[0] & 0x1f) == 7) {
      char hex[7];
      std::snprintf(hex, sizeof(hex), "%02x%02x%02x", unit[1], unit[2], unit[3]);
      return std::string("profile-level-id=") + hex;
    }
  }
  return "";
}

size_t LanesFor(size_t viewers, size_t max_lanes) {
  return std::clamp<size_t>((viewers + kViewersPerLane - 1) / kViewersPerLane, 1, std::max<size_t>(max_lanes, 1));
}

size_t NextLane(std::span<const size_t> lane_sizes) {
  size_t viewers = 0;
  for (size_t n : lane_sizes) viewers += n;
  const auto open = lane_sizes.first(std::min(LanesFor(viewers + 1, lane_sizes.size()), lane_sizes.size()));
  return static_cast<size_t>(std::min_element(open.begin(), open.end()) - open.begin());
}

VideoFanout::VideoFanout(std::shared_ptr<Stream> stream, TaskPool& media, size_t lanes)
    : stream_(std::move(stream)), serial_(std::make_shared<SerialTasks>(media)) {
  lanes_.resize(std::max<size_t>(lanes, 1));
  for (auto& l : lanes_) l.serial = std::make_shared<SerialTasks>(media);
}

VideoFanout::~VideoFanout() {
  if (unsub_) unsub_();
}

void VideoFanout::Add(const std::shared_ptr<FanoutSink>& sink) {
  std::lock_guard attach(attach_mu_);
  if (!unsub_) {
    std::weak_ptr<VideoFanout> weak = weak_from_this();
    unsub_ = stream_->SubscribeFrames(
        [weak](const Frame& f) {
          if (auto self = weak.lock()) self->OnFrame(f);
        },
        false);
  }
  std::lock_guard lock(mu_);
  std::vector<size_t> sizes;
  for (const Lane& l : lanes_) sizes.push_back(l.sinks.size());
  lanes_[NextLane(sizes)].sinks.push_back(sink);
  ++sinks_;
}

void VideoFanout::Remove(const std::shared_ptr<FanoutSink>& sink) {
  std::function<void()> unsub;
  std::lock_guard attach(attach_mu_);
  {
    std::lock_guard lock(mu_);
    for (auto& lane : lanes_) sinks_ -= std::erase(lane.sinks, sink);
    if (sinks_ == 0) {
      unsub = std::move(unsub_);
      unsub_ = nullptr;
      queue_.clear();
    }
  }
  if (unsub) unsub();
}

uint64_t VideoFanout::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void VideoFanout::OnFrame(const Frame& frame) {
  // In the hub's delivery: queue and leave.
  {
    std::lock_guard lock(mu_);
    if (sinks_ == 0 || frame.replayed) return;
    if (skip_to_keyframe_ && !frame.keyframe) {
      ++dropped_;
      return;
    }
    if (queue_.size() >= kQueueFrames) {
      // Viewers would see a broken picture until the next keyframe anyway.
      ++dropped_;
      skip_to_keyframe_ = true;
      return;
    }
    skip_to_keyframe_ = false;
    queue_.push_back(frame);
  }
  std::weak_ptr<VideoFanout> weak = weak_from_this();
  serial_->Post([weak] {
    if (auto self = weak.lock()) self->Deliver();
  });
}

void VideoFanout::Deliver() {
  Frame frame;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    frame = std::move(queue_.front());
    queue_.pop_front();
  }
  if (!frame.data || frame.data->empty()) return;
  bool h265 = frame.codec == "H265";
  if (!h265 && frame.codec != "H264") return;
  auto payloads = std::make_shared<Payloads>();
  webrtc::NalPacketizer packetizer = h265 ? webrtc::NewH265Packetizer() : webrtc::NewH264Packetizer();
  packetizer.Packetize(*frame.data, [&](std::span<const uint8_t> p, bool) { payloads->emplace_back(p.begin(), p.end()); });
  if (payloads->empty()) return;
  std::shared_ptr<const Payloads> shared = std::move(payloads);
  for (auto& lane : lanes_) {
    std::vector<std::shared_ptr<FanoutSink>> sinks;
    {
      std::lock_guard lock(mu_);
      sinks = lane.sinks;
    }
    if (sinks.empty()) continue;
    lane.serial->Post([sinks = std::move(sinks), frame, shared] { Send(sinks, frame, shared); });
  }
}

void VideoFanout::Send(const std::vector<std::shared_ptr<FanoutSink>>& sinks, const Frame& frame,
                       const std::shared_ptr<const Payloads>& payloads) {
  webrtc::MediaPort::SendBatchScope batch;  // this lane's viewers leave in a few system calls
  std::optional<webrtc::RtpCodec> source;
  for (const auto& sink : sinks) {
    if (sink->mismatch) continue;
    if (!sink->started) {
      if (!frame.keyframe) continue;
      if (!source) {
        source.emplace();
        source->mime = "video/" + frame.codec;
        source->fmtp = SourceFmtp(frame);
      }
      if (!sink->track->Choose(*source)) {
        // Not negotiated yet: try again at the next keyframe. Negotiated
        // without a payload type of this codec: it never fits.
        if (!sink->track->bound()) continue;
        sink->mismatch = true;
        if (sink->on_mismatch) sink->on_mismatch(frame.codec);
        continue;
      }
      sink->started = true;
    }
    sink->track->WritePayloads(*payloads, frame.timestamp, payloads);
  }
}

}  // namespace tavrel::live
