#include "vision/pipeline/hd_feed.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "live/timer_queue.h"
#include "vision/decode/picture_size.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kMs = 1'000'000;
// The last HD packet must be this recent for a picture to be "coming".
constexpr int64_t kComingPacketNs = 1'000'000'000;
// The decoder's own stall rule; the feed never restarts it itself.
constexpr std::chrono::seconds kHDStall{5};

codec::ByteView View(const decode::Packet& p) {
  return p.data ? codec::ByteView(p.data->data(), p.data->size()) : codec::ByteView();
}

}  // namespace

// One HD decoder and its collect task. `gen` tells a keep timer armed for
// it from a later decoder made at the same address.
struct HDFeed::Decoding {
  std::shared_ptr<FrameSource> dec;
  std::stop_source signal;
  std::thread collect;
  uint64_t gen = 0;
};

struct HDFeed::Stopper {
  std::jthread task;
  std::shared_ptr<std::atomic<bool>> done;
};

std::shared_ptr<HDFeed> HDFeed::New(HDFeedContext ctx) { return std::shared_ptr<HDFeed>(new HDFeed(std::move(ctx))); }

HDFeed::HDFeed(HDFeedContext ctx) : ctx_(std::move(ctx)) {}

HDFeed::~HDFeed() { Close(); }

void HDFeed::Push(const std::string& codec, std::shared_ptr<const base::Bytes> data, uint32_t ts, bool keyframe) {
  if (ctx_.gap_trace) {
    const int64_t at = ctx_.clock->NowNs();
    ctx_.gap_trace(clock_.Observe(at, ts), at);
  }
  std::lock_guard lock(mu_);
  if (closed_) return;
  const int64_t now = ctx_.clock->NowNs();
  decode::Packet p{codec, std::move(data), ts, keyframe};
  if (wanted_ && feeding_) {
    dec_->dec->Push(p);
    NoteFedLocked(p);
  }
  gop_.Add(std::move(p), now);
  if (!wanted_) {
    ++dropped_;
  } else if (!feeding_ && start_t_ == 0) {
    ArmStartLocked();
  }
}

void HDFeed::SetWanted(bool wanted, int64_t /*now_ns*/) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || wanted_ == wanted) return;
    wanted_ = wanted;
    if (wanted) {
      const int64_t now = ctx_.clock->NowNs();
      wanted_at_ns_ = now;
      wait_lat_ = true;
      gop_.DropIfStale(now);
      if (ctx_.trace) {
        trace_ = std::make_unique<Trace>();
        trace_->kind = "hd_first";
        trace_->camera = ctx_.camera;
        trace_->t0_ns = now;
        SetInfo(trace_.get(), "gop_at_want", double(gop_.size()));
        if (gop_.ever()) SetInfo(trace_.get(), "since_hd_packet_ms", TraceMs(Nanos(now - gop_.last_packet_ns())));
      }
      BeginLocked();
    } else {
      PauseLocked();
    }
  }
  if (ctx_.demand) ctx_.demand(wanted);
}

std::optional<HDFrame> HDFeed::FrameNear(int64_t t_ns, Nanos skew) {
  std::lock_guard lock(mu_);
  if (!latest_) return std::nullopt;
  const int64_t d = latest_meta_.received_ms * kMs - t_ns;
  if (d < -skew.count() || d > skew.count()) return std::nullopt;
  HDFrame f = latest_meta_;
  f.yuv = latest_;
  return f;
}

bool HDFeed::Coming(int64_t now_ns) const {
  std::lock_guard lock(mu_);
  return wanted_ && !latest_ && now_ns - wanted_at_ns_ < std::chrono::nanoseconds(kHDComing).count() && gop_.ever() &&
         now_ns - gop_.last_packet_ns() < kComingPacketNs;
}

void HDFeed::Released() {
  {
    std::lock_guard lock(mu_);
    gop_.Clear();
  }
  clock_.Reset();
}

HDStats HDFeed::Stats() const {
  std::lock_guard lock(mu_);
  HDStats s;
  s.wanted = wanted_;
  s.decoding = dec_ && feeding_;
  s.paused = dec_ && !feeding_;
  s.width = w_;
  s.height = h_;
  s.starts = starts_;
  s.spawns = spawns_;
  s.max_gop = max_gop_;
  s.non_ref_skipped = skipped_;
  s.first_frame = first_.Snapshot();
  s.ignored = dropped_;
  if (dec_) s.decoder = dec_->dec->GetStats();
  return s;
}

void HDFeed::Close() {
  StopFn stop;
  std::vector<Stopper> stoppers;
  bool was_wanted;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stop = StopLocked();
    was_wanted = wanted_;
    wanted_ = false;
    gop_.Clear();
    trace_.reset();
    stoppers.swap(stoppers_);
  }
  stop();
  stoppers.clear();  // joins every stopper task
  if (was_wanted && ctx_.demand) ctx_.demand(false);
}

bool HDFeed::BeginLocked() {
  if (feeding_ || gop_.empty()) return false;
  const std::vector<decode::Packet>& gop = gop_.packets();
  const decode::Packet& key = gop.front();
  std::optional<codec::PictureSize> size = decode::PictureSize(key.codec, View(key));
  // NV12 needs even sides; a side above the decoder's limit is refused too.
  if (!size || size->width % 2 != 0 || size->height % 2 != 0 || size->width > kHDMaxSide || size->height > kHDMaxSide) {
    return false;
  }
  const int64_t w = size->width, h = size->height;
  if (dec_ && (w != w_ || h != h_ || key.codec != codec_)) StopInTaskLocked(StopLocked());

  // A paused decoder that already holds this very group gets only what
  // came after the last packet it was fed.
  size_t first = 0;
  if (dec_ && have_fed_ && key.timestamp == fed_key_) {
    while (first < gop.size() && int32_t(gop[first].timestamp - fed_last_) <= 0) ++first;
  }
  // Non-reference pictures but the newest decode to nothing anyone sees.
  std::vector<const decode::Packet*> feed;
  feed.reserve(gop.size() - first);
  for (size_t i = first; i < gop.size(); ++i) {
    if (i + 1 == gop.size() || !decode::IsNonReference(gop[i].codec, View(gop[i]))) feed.push_back(&gop[i]);
  }
  const size_t considered = gop.size() - first;

  const bool reused = bool(dec_);
  if (reused) {
    CancelTimerLocked(keep_t_);
  } else {
    decode::Config dc;
    dc.codec = key.codec;
    dc.width = w;
    dc.height = h;
    dc.pix_fmt = "nv12";
    dc.queue_len = 1;
    dc.skip_first = int(feed.size()) - 1;  // deliver only the newest picture
    dc.stall_timeout = kHDStall;
    dc.hwaccel = ctx_.hwaccel;
    dc.logf = ctx_.logf;
    dc.clock = ctx_.clock;
    auto d = std::make_unique<Decoding>();
    try {
      d->dec = ctx_.decoders(std::move(dc));
    } catch (const std::exception& e) {
      if (ctx_.logf) ctx_.logf(fmt::format("pipeline: {}: HD decoder: {}", ctx_.camera, e.what()));
      return false;
    }
    d->dec->Start(d->signal.get_token());
    d->dec->SetMode(decode::Mode::kPaced, 0);
    d->gen = ++spawns_;
    Decoding* raw = d.get();
    d->collect = std::thread([this, raw, signal = d->signal.get_token()] { Collect(signal, raw); });
    dec_ = std::move(d);
    w_ = w;
    h_ = h;
    codec_ = key.codec;
  }
  from_ = gop.back().timestamp;
  for (const decode::Packet* p : feed) {
    dec_->dec->Push(*p);
    NoteFedLocked(*p);
  }
  feeding_ = true;
  if (trace_ && wait_lat_) {
    const int64_t now = ctx_.clock->NowNs();
    AddMark(trace_.get(), "dec_start", now);
    SetInfo(trace_.get(), "gop_frames", double(gop.size()));
    SetInfo(trace_.get(), "fed_frames", double(feed.size()));
    SetInfo(trace_.get(), "gop_bytes", double(gop_.bytes()));
    SetInfo(trace_.get(), "gop_age_ms", TraceMs(Nanos(now - gop_.key_at_ns())));
    SetInfo(trace_.get(), "reused", reused ? 1 : 0);
  }
  ++starts_;
  max_gop_ = std::max<int64_t>(max_gop_, int64_t(gop.size()));
  skipped_ += considered - feed.size();
  return true;
}

void HDFeed::PauseLocked() {
  CancelTimerLocked(start_t_);
  DropLatestLocked();
  if (!dec_ || !feeding_) return;
  feeding_ = false;
  dec_->dec->DiscardPending();
  ArmKeepLocked();
}

HDFeed::StopFn HDFeed::StopLocked() {
  CancelTimerLocked(start_t_);
  CancelTimerLocked(keep_t_);
  if (!dec_) return [] {};
  // The picture held is not recycled into a decoder that goes away; one
  // handed out stays with its holders.
  latest_.reset();
  feeding_ = false;
  have_fed_ = false;
  return [d = std::shared_ptr<Decoding>(std::move(dec_))] {
    d->signal.request_stop();
    if (d->collect.joinable()) d->collect.join();
    d->dec->Close();
  };
}

void HDFeed::DropLatestLocked() {
  // Not handed out: its buffer goes back to the decoder's pool right here.
  latest_.reset();
}

void HDFeed::NoteFedLocked(const decode::Packet& p) {
  if (p.keyframe) fed_key_ = p.timestamp;
  fed_last_ = p.timestamp;
  have_fed_ = true;
}

void HDFeed::ArmStartLocked() {
  const uint64_t seq = ++timer_seq_;
  start_seq_ = seq;
  std::weak_ptr<HDFeed> weak = weak_from_this();
  start_t_ = ctx_.timers->At(ctx_.clock->NowMs() + kHDStartDelay.count(), [weak, seq] {
    if (auto self = weak.lock()) self->OnStartTimer(seq);
  });
}

void HDFeed::ArmKeepLocked() {
  const uint64_t seq = ++timer_seq_;
  keep_seq_ = seq;
  std::weak_ptr<HDFeed> weak = weak_from_this();
  const uint64_t gen = dec_->gen;
  keep_t_ = ctx_.timers->At(ctx_.clock->NowMs() + std::chrono::milliseconds(kHDKeep).count(), [weak, seq, gen] {
    if (auto self = weak.lock()) self->OnKeepTimer(seq, gen);
  });
}

void HDFeed::OnStartTimer(uint64_t seq) {
  std::lock_guard lock(mu_);
  // Cancelled while it was waiting for mu_, or replaced by a later one.
  if (closed_ || start_t_ == 0 || seq != start_seq_) return;
  start_t_ = 0;
  if (wanted_) BeginLocked();
}

void HDFeed::OnKeepTimer(uint64_t seq, uint64_t gen) {
  std::lock_guard lock(mu_);
  if (closed_ || keep_t_ == 0 || seq != keep_seq_) return;
  keep_t_ = 0;
  if (!dec_ || dec_->gen != gen || feeding_) return;
  StopInTaskLocked(StopLocked());
}

void HDFeed::StopInTaskLocked(StopFn stop) {
  // Reap the stoppers that are done (their join returns at once).
  std::erase_if(stoppers_, [](const Stopper& s) { return s.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  stoppers_.push_back(Stopper{std::jthread([stop = std::move(stop), done] {
                                stop();
                                done->store(true);
                              }),
                              done});
}

void HDFeed::CancelTimerLocked(uint64_t& id) {
  if (id == 0) return;
  ctx_.timers->Cancel(id);
  id = 0;
}

void HDFeed::Collect(std::stop_token signal, Decoding* d) {
  for (;;) {
    decode::Frame f;
    try {
      f = d->dec->NextOr(signal, {});
    } catch (const std::exception&) {
      return;  // cancelled or closed
    }
    std::unique_ptr<Trace> done;
    {
      std::lock_guard lock(mu_);
      if (!f.yuv) continue;
      if (dec_.get() != d || !feeding_ || int32_t(f.timestamp - from_) < 0) {
        d->dec->Recycle(std::move(*f.yuv));
        continue;
      }
      DropLatestLocked();
      latest_ = SharePicture(d->dec, std::move(*f.yuv));
      latest_meta_ = HDFrame{nullptr, f.timestamp, f.received_ms, f.fed_ms, f.decoded_ms};
      if (wait_lat_) {
        wait_lat_ = false;
        const int64_t now = ctx_.clock->NowNs();
        first_.Record(Nanos(now - wanted_at_ns_), 1);
        if (trace_) {
          done = std::move(trace_);
          const decode::Stats ds = d->dec->GetStats();
          Trace* t = done.get();
          if (ds.proc_started_ms != 0) {
            AddMark(t, "proc_start", ds.proc_started_ms * kMs);
            AddMark(t, "proc_spawned", ds.proc_started_ms * kMs + Nanos(ds.proc_spawn).count());
          }
          AddMark(t, "arrived", f.received_ms * kMs);
          AddMark(t, "fed", f.fed_ms * kMs);
          AddMark(t, "decoded", f.decoded_ms * kMs);
          AddMark(t, "collected", now);
          SetInfo(t, "restarts", double(ds.restarts));
          t->note = ds.hwaccel;
          SetInfo(t, "hw", ds.hwaccel.empty() || ds.hwaccel == "none" ? 0 : 1);
        }
      }
    }
    if (done) ctx_.trace(*done);  // outside mu_: the writer does I/O
  }
}

}  // namespace tavrel::vision::pipeline
