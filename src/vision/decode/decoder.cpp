#include "vision/decode/decoder.h"

#include <fmt/format.h>

#include "codec/nal.h"
#include "vision/decode/decoder_impl.h"
#include "vision/decode/find_ffmpeg.h"

namespace tavrel::decode {
namespace {

// The text in double quotes with quotes, backslashes and control bytes
// escaped, as configuration errors show it.
std::string Quoted(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      q += fmt::format("\\x{:02x}", c);
    } else {
      q += char(c);
    }
  }
  return q + "\"";
}

// Why a packet cannot be decoded, or nothing. Annex B begins with a start
// code: other bytes would be glued onto the previous packet by ffmpeg's
// parser, and every later picture tied to the packet before its own.
std::optional<std::string> Refusal(const Packet& p, const std::string& codec) {
  if (p.codec != codec) return fmt::format("codec {}, not {}", Quoted(p.codec), codec);
  if (!p.data || p.data->empty() || codec::FindStart(*p.data, 0) != 0) return "no start code";
  if (p.data->size() > kMaxPacketBytes) return fmt::format("{} bytes, above {}", p.data->size(), kMaxPacketBytes);
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Decoder> Decoder::New(Config c) {
  if (c.codec != "H264" && c.codec != "H265") throw Error("decode: unsupported codec " + Quoted(c.codec));
  if (c.width == 0 && c.height == 0) {
    c.width = 640;
    c.height = 360;
  }
  if (c.width < 1 || c.width > 4096 || c.height < 1 || c.height > 4096)
    throw Error(fmt::format("decode: bad output size {}×{}", c.width, c.height));
  if (c.pix_fmt.empty()) c.pix_fmt = "rgb24";
  if (c.pix_fmt == "nv12") {
    if (c.width % 2 != 0 || c.height % 2 != 0)
      throw Error(fmt::format("decode: NV12 needs an even size, not {}×{}", c.width, c.height));
  } else if (c.pix_fmt != "rgb24") {
    throw Error("decode: unsupported pixel format " + Quoted(c.pix_fmt));
  }
  if (c.queue_len <= 0) c.queue_len = 2;
  if (c.max_pending <= 0) c.max_pending = 256;
  if (c.stall_timeout.count() <= 0) c.stall_timeout = std::chrono::seconds(5);
  if (!c.logf) c.logf = [](const std::string&) {};
  auto impl = std::make_unique<Impl>();
  impl->ffmpeg = FindFFmpeg(c.ffmpeg);
  impl->hw = c.hwaccel.empty() ? "none" : c.hwaccel;
  impl->clock = c.clock ? c.clock : &base::SystemClock();
  const size_t pixels = size_t(c.width) * size_t(c.height);
  impl->bitstream = c.codec == "H264" ? codec::Codec::kH264 : codec::Codec::kH265;
  impl->frame_bytes = c.pix_fmt == "nv12" ? pixels * 3 / 2 : pixels * 3;
  impl->stats.hwaccel = impl->hw;
  // Room for every buffer in use at once: a full queue, the picture being
  // read, and one in the consumer's hands, else a buffer let go after a
  // burst must be made again.
  impl->free_cap = size_t(c.queue_len) + 2;
  impl->free_bufs.reserve(impl->free_cap);
  // The input queue and the feeder's batch trade storage and hold at most
  // max_pending packets: a backlog behind a slow write never grows them.
  impl->in.reserve(size_t(c.max_pending));
  impl->fs.batch.reserve(size_t(c.max_pending));
  impl->cfg = std::move(c);
  return std::unique_ptr<Decoder>(new Decoder(std::move(impl)));
}

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Decoder::~Decoder() {
  Close();
  // Never started: a process from Prestart still needs its end.
  impl_->KillProcess();
}

void Decoder::Start(std::stop_token ctx) {
  Impl& d = *impl_;
  if (d.started) return;
  d.started = true;
  if (ctx.stop_possible()) d.ctx_link.emplace(ctx, [&d] { d.life.request_stop(); });
  d.feeder = std::jthread([&d](std::stop_token) { d.Run(d.life.get_token()); });
}

void Decoder::Close() {
  Impl& d = *impl_;
  if (!d.started) return;
  d.life.request_stop();
  if (d.feeder.joinable()) d.feeder.join();
  d.ctx_link.reset();
}

void Decoder::Push(Packet p) {
  Impl& d = *impl_;
  const int64_t now = d.now();
  const bool key = p.keyframe;
  std::lock_guard lock(d.in_mu);
  d.Count([](Stats& s) { s.packets_in++; });
  // Refused outright: the packet cannot be decoded, and the packets after it
  // lack their reference until the next key frame.
  if (auto why = Refusal(p, d.cfg.codec)) {
    d.Count([](Stats& s) { s.packets_dropped++; });
    // Once per run of refusals: a camera sending nothing but these costs
    // one line per key frame at most.
    if (!d.need_key) d.Log(fmt::format("decode: packet refused ({}): waiting for the next key frame", *why));
    d.need_key = true;
    return;
  }
  // A recovery point ends the wait too: a stream with intra refresh has no
  // key frame after its first.
  if (d.need_key && !key && !codec::HasRecoveryPoint(d.bitstream, *p.data)) {
    d.Count([](Stats& s) { s.packets_dropped++; });
    return;
  }
  if (d.in.size() >= size_t(d.cfg.max_pending)) {
    const size_t flushed = d.in.size() + (key ? 0 : 1);
    d.handled_total += d.in.size();
    d.in.clear();
    d.Count([&](Stats& s) { s.packets_dropped += flushed; });
    if (!key) {
      d.need_key = true;
      return;
    }
  }
  d.need_key = false;
  if (d.paused.exchange(false)) d.resumed_at_ms = now;
  if (d.have_pts && !key && int32_t(p.timestamp - d.last_pts) < 0 && !d.reorders.exchange(true))
    d.Log("decode: the stream reorders pictures: SPS kept as sent");
  d.last_pts = p.timestamp;
  d.have_pts = true;
  d.in.push_back({std::move(p), now});
  d.queued_total++;
  d.in_wake.Notify();
}

Frame Decoder::NextOr(std::stop_token ctx, std::stop_token interrupt) {
  Impl& d = *impl_;
  std::unique_lock lock(d.out_mu);
  // The output lock around the notify: a stop between the check and the
  // wait cannot be missed.
  auto wake = [&d] {
    std::lock_guard l(d.out_mu);
    d.out_cv.notify_all();
  };
  lock.unlock();
  std::stop_callback on_interrupt(interrupt, wake);
  lock.lock();
  d.out_cv.wait(lock, ctx, [&] { return !d.out.empty() || d.done || interrupt.stop_requested(); });
  if (!d.out.empty()) {
    Frame f = std::move(d.out.front());
    d.out.pop_front();
    return f;
  }
  if (d.done) throw Error(kErrClosed);
  if (interrupt.stop_requested()) throw Error(kErrInterrupted);
  throw Error(kErrCancelled);
}

std::optional<Frame> Decoder::TryNext() {
  Impl& d = *impl_;
  std::lock_guard lock(d.out_mu);
  if (d.out.empty()) return std::nullopt;
  Frame f = std::move(d.out.front());
  d.out.pop_front();
  return f;
}

void Decoder::Recycle(Frame&& f) { impl_->RecycleFrame(std::move(f)); }

void Decoder::DiscardPending() {
  Impl& d = *impl_;
  d.paused = true;
  if (auto p = d.CurrentProcess()) {
    std::lock_guard lock(p->mu);
    for (size_t i = 0; i < p->fifo.size(); ++i) {
      p->fifo[i].deliver = false;
      p->fifo[i].group = 0;
    }
  }
  // One at a time, so the queue keeps its storage and no lock nests.
  while (auto f = TryNext()) d.RecycleFrame(std::move(*f));
}

void Decoder::SetMode(Mode mode, double fps) {
  Impl& d = *impl_;
  d.fps = fps > 0 ? uint64_t(fps * 1000) : 0;
  d.mode = int32_t(mode);
  d.in_wake.Notify();
}

Mode Decoder::mode() const { return Mode(impl_->mode.load()); }

void Decoder::Prestart() {
  bool failed = false;
  impl_->EnsureProcess(&failed);
}

std::pair<std::string, uint64_t> Decoder::SPSInfo() const {
  std::lock_guard lock(impl_->st_mu);
  return {impl_->stats.sps_ordering, impl_->stats.sps_changes};
}

Stats Decoder::GetStats() const {
  Impl& d = *impl_;
  Stats s;
  {
    std::lock_guard lock(d.st_mu);
    s = d.stats;
  }
  s.latency = d.lat.Snapshot();
  s.mode = Mode(d.mode.load());
  std::lock_guard lock(d.proc_mu);
  s.hwaccel = d.hw;
  s.consecutive_fails = d.fails;
  return s;
}

void Decoder::Impl::Deliver(Frame&& f) {
  std::optional<Frame> overwritten;
  {
    std::lock_guard lock(out_mu);
    const bool full = out.size() >= size_t(cfg.queue_len);
    if (full) {
      overwritten = std::move(out.front());
      out.pop_front();
    }
    const int64_t at = now();
    Count([&](Stats& s) {
      s.frames_decoded++;
      s.frames_delivered++;
      if (full) s.frames_overwrite++;
      s.last_frame_at_ms = at;
      f.seq = s.frames_delivered;
    });
    last_out = uint64_t(f.timestamp) + 1;
    out.push_back(std::move(f));
    out_cv.notify_all();
  }
  if (overwritten) RecycleFrame(std::move(*overwritten));
}

void Decoder::Impl::RecycleFrame(Frame&& f) {
  if (f.image) RecycleBuf(std::move(*f.image).Release());
  if (f.yuv) RecycleBuf(std::move(*f.yuv).Release());
}

void Decoder::Impl::RecycleBuf(base::Bytes&& buf) {
  if (buf.size() != frame_bytes) return;
  std::lock_guard lock(free_mu);
  if (free_bufs.size() < free_cap) free_bufs.push_back(std::move(buf));
}

base::Bytes Decoder::Impl::TakeBuf() {
  {
    std::lock_guard lock(free_mu);
    if (!free_bufs.empty()) {
      base::Bytes b = std::move(free_bufs.back());
      free_bufs.pop_back();
      return b;
    }
  }
  return base::Bytes(frame_bytes);
}

}  // namespace tavrel::decode
