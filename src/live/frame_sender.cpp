#include "live/frame_sender.h"

#include <algorithm>


namespace tavrel::live {
namespace {

std::atomic<int64_t> max_queue_delay_ms{500};

}  // namespace

void SetMaxQueueDelay(base::Millis d) { max_queue_delay_ms.store(d.count()); }
base::Millis MaxQueueDelay() { return base::Millis(max_queue_delay_ms.load()); }

FrameSender::FrameSender(std::shared_ptr<FrameSink> sink, base::Clock& clock)
    : sink_(std::move(sink)), clock_(clock), msg_(kFrameMessageBytes) {}

void FrameSender::Reset(const std::string& did, const std::string& quality, PlaybackClock clock, bool key_only,
                        bool replay_decode_only) {
  did_ = did;
  quality_ = quality;
  playback_ = std::move(clock);
  started_ = false;
  dropping_ = false;
  key_only_ = key_only;
  replay_decode_only_ = replay_decode_only;
}

bool FrameSender::Write(const Frame& frame) {
  if (!sink_ || frame.size() == 0) return true;
  if (started_ && frame.keyframe && frame.codec != codec_) started_ = false;
  if (!started_) {
    // The viewer's decoder can only begin at a keyframe, and a new codec
    // needs a new decoder: both are announced by "info".
    if (!frame.keyframe) return true;
    if (!Notice({.type = "info", .codec = frame.codec, .did = did_, .quality = quality_})) return false;
    started_ = true;
    codec_ = frame.codec;
  }
  // Every unit from here on takes a number, sent or not: the gaps tell the
  // viewer how many were left out.
  uint32_t seq = next_++;
  if (key_only_ && !frame.keyframe) {
    ++counts_.skipped;
    return true;
  }
  if (dropping_ && !frame.keyframe) {
    ++counts_.dropped;
    return true;
  }
  dropping_ = Congested();
  if (dropping_) {
    ++counts_.dropped;
    return true;
  }
  const auto& data = *frame.data;
  auto fragments = FragmentCount(data.size());
  if (!fragments) {
    dropping_ = true;  // a unit no header can number: skip to a keyframe, uncounted
    return true;
  }
  size_t count = *fragments;
  bool decode_only = frame.replayed && replay_decode_only_ && !playback_;
  if (playback_) {
    auto at = playback_(frame.timestamp);
    decode_only = at && at->second;
    if (at && !Notice({.type = "clock", .seq = seq, .wall_ms = at->first})) return false;
  }
  FrameHeader h{.seq = seq, .count = *fragments, .timestamp = frame.timestamp};
  uint8_t flags = (frame.keyframe ? kFrameKeyframe : 0) | (frame.codec == "H265" ? kFrameH265 : 0) |
                  (decode_only ? kFrameDecodeOnly : 0);
  for (size_t i = 0; i < count; ++i) {
    size_t from = i * kFragmentBytes;
    size_t n = std::min(data.size(), from + kFragmentBytes) - from;
    h.index = static_cast<uint16_t>(i);
    h.flags = flags | (i + 1 == count ? kFrameLast : 0);
    WriteFrameHeader(h, msg_.data());
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(from), n, msg_.begin() + kFrameHeaderBytes);
    if (!sink_->SendBinary(std::span<const uint8_t>(msg_.data(), kFrameHeaderBytes + n))) return false;
    queued_ += kFrameHeaderBytes + n;
  }
  MarkSent(0);
  ++counts_.sent;
  counts_.sent_bytes += static_cast<int64_t>(data.size());
  return true;
}

bool FrameSender::Notice(const FrameNotice& notice) {
  if (!sink_) return true;
  std::string text = FrameNoticeJson(notice);
  if (!sink_->SendText(text)) return false;
  MarkSent(text.size());
  return true;
}

void FrameSender::MarkSent(size_t bytes) {
  queued_ += bytes;
  if (marks_.size() >= kMaxMarks) marks_.erase(marks_.begin(), marks_.begin() + kMaxMarks / 2);
  marks_.push_back({queued_, clock_.NowMs()});
}

bool FrameSender::Congested() {
  if (sink_->BufferedAmount() > kMaxBuffered) return true;
  return Delay() > MaxQueueDelay();
}

base::Millis FrameSender::Delay() {
  size_t buffered = sink_ ? sink_->BufferedAmount() : 0;
  if (buffered == 0 || buffered > queued_) {
    marks_.clear();
    return base::Millis(0);
  }
  uint64_t gone = queued_ - buffered;
  while (!marks_.empty() && marks_.front().end <= gone) marks_.pop_front();
  if (marks_.empty()) return base::Millis(0);
  return base::Millis(clock_.NowMs() - marks_.front().at_ms);
}

SenderCounts FrameSender::TakeCounts() {
  SenderCounts c = counts_;
  counts_ = {};
  return c;
}

}  // namespace tavrel::live
