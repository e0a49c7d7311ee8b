// The task of a cell feed and its decoder handlers.
#include <cmath>
#include <thread>

#include "base/log.h"
#include "codec/parameter_sets.h"
#include "live/mosaic_hub.h"
#include "live/stream.h"
#include "vision/decode/decoder.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kIdleMs = 5000;
constexpr double kFeedFps = 15;

// A decoded picture that goes back to its decoder when its last holder lets
// it go; after the decoder has gone it is simply freed.
struct HeldPicture {
  MosaicPic pic;
  decode::Frame frame;
  std::weak_ptr<decode::Decoder> decoder;
  ~HeldPicture() {
    if (auto d = decoder.lock()) d->Recycle(std::move(frame));
  }
};

void Read(const std::shared_ptr<CellFeed>& feed, const std::shared_ptr<decode::Decoder>& dec, std::stop_token stop,
          base::Clock& clock) {
  for (;;) {
    decode::Frame f;
    try {
      f = dec->NextOr(stop);
    } catch (const std::exception&) {
      return;  // cancelled or closed
    }
    if (!f.yuv) {
      dec->Recycle(std::move(f));
      continue;
    }
    auto held = std::make_shared<HeldPicture>();
    held->frame = std::move(f);
    held->decoder = dec;
    const img::NV12& yuv = *held->frame.yuv;
    held->pic = {static_cast<int>(yuv.w()), static_cast<int>(yuv.h()), yuv.y(), yuv.uv()};
    feed->Put(std::shared_ptr<const MosaicPic>(held, &held->pic), clock.NowMs());
  }
}

// The frame handler, idle clock and stop of one subscription.
class FeedDecoder {
 public:
  FeedDecoder(std::shared_ptr<CellFeed> feed, base::Clock& clock)
      : feed_(std::move(feed)), clock_(clock), last_frame_ms_(clock.NowMs()) {}

  // On the stream's delivery thread: only queues, or replaces the decoder.
  void OnFrame(const Frame& frame) {
    std::lock_guard lock(mu_);
    last_frame_ms_ = clock_.NowMs();
    if (frame.keyframe && frame.data) {
      const auto size = codec::FrameSize(frame.codec, *frame.data);
      const int64_t pw = size ? size->width : 0, ph = size ? size->height : 0;
      if (!dec_ || frame.codec != codec_ || (pw > 0 && (pw != pw_ || ph != ph_))) {
        StopLocked();
        if (pw < 1 || ph < 1) return;  // wait for a keyframe whose size can be read
        Replace(frame.codec, pw, ph);
      }
    }
    if (dec_) dec_->Push({frame.codec, frame.data, frame.timestamp, frame.keyframe});
  }

  int64_t IdleMs() {
    std::lock_guard lock(mu_);
    return clock_.NowMs() - last_frame_ms_;
  }

  void Stop() {
    std::lock_guard lock(mu_);
    StopLocked();
  }

 private:
  void Replace(const std::string& codec, int64_t pw, int64_t ph) {
    const auto [ow, oh] = CoverSize(pw, ph, feed_->w(), feed_->h());
    std::shared_ptr<decode::Decoder> dec;
    try {
      // Refuses sizes beyond its limits before any buffer is sized.
      dec =
          decode::Decoder::New({.codec = codec,
                                .width = ow,
                                .height = oh,
                                .pix_fmt = "nv12",
                                .queue_len = 2,
                                .logf = [](const std::string& line) { log::Debug("tavrel: mosaic decoder " + line); }});
    } catch (const std::exception& e) {
      log::Debug("tavrel: mosaic decoder not made", {log::Err(e)});
      feed_->SetState("offline", "decoder");
      return;
    }
    dec->SetMode(decode::Mode::kPaced, kFeedFps);
    reader_stop_ = std::stop_source();
    dec->Start(reader_stop_.get_token());
    dec_ = dec;
    codec_ = codec;
    pw_ = pw;
    ph_ = ph;
    std::thread([feed = feed_, dec, stop = reader_stop_.get_token(), &clock = clock_] {
      Read(feed, dec, stop, clock);
    }).detach();
  }

  // Closing waits for ffmpeg to be reaped: never on the delivery thread.
  void StopLocked() {
    if (!dec_) return;
    reader_stop_.request_stop();
    std::thread([dec = std::move(dec_)] { dec->Close(); }).detach();
    dec_.reset();
  }

  const std::shared_ptr<CellFeed> feed_;
  base::Clock& clock_;
  std::mutex mu_;  // the decoder lock: guards everything below
  std::shared_ptr<decode::Decoder> dec_;
  std::string codec_;
  int64_t pw_ = 0, ph_ = 0;
  std::stop_source reader_stop_;
  int64_t last_frame_ms_;
};

void DecodeStream(const std::shared_ptr<CellFeed>& feed, Stream& stream, base::Clock& clock) {
  auto handlers = std::make_shared<FeedDecoder>(feed, clock);
  Subscription sub;
  try {
    sub = stream.Subscribe([handlers](const Frame& f) { handlers->OnFrame(f); }, true);
  } catch (const std::exception& e) {
    feed->SetState("offline", StreamErrorCode(e));
    handlers->Stop();
    return;
  }
  const std::stop_token stop = feed->stop_token();
  while (clock.SleepFor(1s, stop) && handlers->IdleMs() <= kIdleMs) {
  }
  sub.unsubscribe();
  handlers->Stop();
}

}  // namespace

std::pair<int64_t, int64_t> CoverSize(int64_t pw, int64_t ph, int64_t w, int64_t h) {
  int64_t ow = w, oh = h;
  if (w * ph >= h * pw) {
    oh = std::max(h, (ph * w + pw - 1) / pw);
  } else {
    ow = std::max(w, (pw * h + ph - 1) / ph);
  }
  return {(ow + 1) & ~int64_t{1}, (oh + 1) & ~int64_t{1}};
}

void RunCellFeed(const std::shared_ptr<CellFeed>& feed, const StreamSource& source, base::Clock& clock) {
  const std::stop_token stop = feed->stop_token();
  while (!stop.stop_requested()) {
    std::shared_ptr<Stream> stream;
    try {
      stream = source(feed->did(), "sd");
      if (!stream) throw Error("tavrel: no stream");
    } catch (const std::exception& e) {
      feed->SetState("offline", StreamErrorCode(e));
      if (!clock.SleepFor(5s, stop)) return;
      continue;
    }
    DecodeStream(feed, *stream, clock);
    if (!clock.SleepFor(1s, stop)) return;
  }
}

}  // namespace tavrel::live
