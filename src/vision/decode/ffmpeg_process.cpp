// The ffmpeg child: starting and replacing it, its reader of pictures and
// standard error, tying each picture to its packet, and failure detection.
#include <fmt/format.h>

#include "vision/decode/decoder_impl.h"
#include "vision/decode/ffmpeg_args.h"

namespace tavrel::decode {
namespace {

constexpr int64_t kInfoWaitMs = 1000;  // how long a picture waits for its checksum line
constexpr int64_t kLineLookMs = 5;     // on a clock other than the system's: how often it looks for the line
constexpr size_t kPendingReserve = 64;  // pending packets and lines a process has room for from its start
constexpr int kPicturePipeBytes = 1 << 20;  // the picture pipe: a 640x360 picture or two per wake-up
// Pictures in a row whose index names a packet not yet written: ffmpeg made
// more pictures than it was given packets, and every later index is off by
// as many. Without a restart each following picture would pass its packet
// over as lost, forever.
constexpr int kOutOfStep = 3;
// ffmpeg's own messages: a corrupt stream makes it write one per slice, so
// each decoder logs at most kLogBurst of them per kLogWindowMs.
constexpr int kLogBurst = 10;
constexpr int64_t kLogWindowMs = 10'000;

bool MissingRef(std::string_view line) {
  for (std::string_view s : {"Could not find ref with POC", "Missing reference picture", "reference picture missing"})
    if (line.find(s) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::shared_ptr<FFmpegProcess> Decoder::Impl::CurrentProcess() const {
  std::lock_guard lock(proc_mu);
  return proc;
}

std::shared_ptr<FFmpegProcess> Decoder::Impl::EnsureProcess(bool* start_failed) {
  std::lock_guard lock(proc_mu);
  if (proc && !proc->dead) return proc;
  if (proc) {
    // Cannot block for long: the reader never takes proc_mu, and a
    // dead process has been killed.
    proc->exited.Wait({});
    if (proc->got_frame) {
      fails = 0;
    } else if (++fails >= 2 && hw != "none") {
      Log(fmt::format("decode: hardware decoding ({}) failed twice, switching to software", hw));
      hw = "none";
      fails = 0;
    }
    Count([](Stats& s) { s.restarts++; });
    proc.reset();
  }
  try {
    proc = StartProcessLocked();
  } catch (const std::exception& e) {
    Log(fmt::format("decode: start ffmpeg: {}", e.what()));
    *start_failed = true;
  }
  return proc;
}

std::shared_ptr<FFmpegProcess> Decoder::Impl::StartProcessLocked() {
  const int64_t started = now();
  const int skip = spawned ? 0 : cfg.skip_first;
  const auto argv = FFmpegArgs({ffmpeg, cfg.codec, hw, cfg.pix_fmt, long(cfg.width), long(cfg.height), skip});
  auto p = std::make_shared<FFmpegProcess>();
  p->skip = skip;
  // A few seconds at camera rates: a process settles at its depth without
  // growing the queues on the way.
  p->fifo.reserve(kPendingReserve);
  p->info.reserve(kPendingReserve);
  p->child = std::make_unique<base::ChildProcess>(
      argv, base::ChildOptions{.out_pipe_bytes = kPicturePipeBytes, .stop = life.get_token()});
  p->id = ++proc_ids;
  spawned = true;
  const int64_t spawn_ms = now() - started;
  Count([&](Stats& s) {
    s.proc_started_ms = started;
    s.proc_spawn = std::chrono::milliseconds(spawn_ms);
  });
  FFmpegProcess* raw = p.get();
  p->reader = std::jthread([this, raw] { ReadOutput(raw); });
  return p;
}

void Decoder::Impl::LogFFmpegLine(std::string_view line) {
  uint64_t held = 0;
  {
    std::lock_guard lock(log_mu);
    const int64_t t = now();
    if (t - log_window_ms >= kLogWindowMs) {
      log_window_ms = t;
      log_lines = 0;
    }
    if (log_lines >= kLogBurst) {
      log_held++;
      return;
    }
    log_lines++;
    std::swap(held, log_held);
  }
  if (held > 0) Log(fmt::format("decode: {} ffmpeg lines held back", held));
  Log(fmt::format("ffmpeg: {}", line));
}

void Decoder::Impl::OnErrLine(FFmpegProcess* p, std::string_view line) {
  if (line.starts_with("#")) return;
  if (const auto idx = FramecrcIndex(line)) {
    // A full queue loses the line: that picture falls back to the order of
    // the pending packets.
    if (p->info.size() < kInfoQueue) p->info.push_back({p->lines_seen, *idx});
    p->lines_seen++;
    return;
  }
  LogFFmpegLine(line);
  if (MissingRef(line) && !p->holed.exchange(true)) LostRefs(p);
}

bool Decoder::Impl::ReadErr(FFmpegProcess* p) {
  const auto on_line = [this, p](std::string_view line) { OnErrLine(p, line); };
  uint8_t buf[4096];
  const ssize_t got = p->child->ReadErr(buf, sizeof buf);
  if (got > 0) {
    p->lines.Feed(std::span<const uint8_t>(buf, size_t(got)), on_line);
    return true;
  }
  if (auto rest = p->lines.Rest()) on_line(*rest);
  p->err_done = true;
  return false;
}

void Decoder::Impl::AwaitErr(FFmpegProcess* p, int64_t deadline) {
  // Only the system clock's time can be waited for in poll. On another
  // clock (a test's) the reader reads what standard error holds, then
  // sleeps on the clock a little at a time and looks again, so a line is
  // still seen at once should that clock move in real time; a kill ends
  // the sleep, and the killed child's end comes in real time.
  const bool system = clock == &base::SystemClock();
  int wait_ms = 0;
  if (system) {
    wait_ms = int(std::max<int64_t>(0, deadline - now()));
  } else if (p->killed.stop_requested()) {
    wait_ms = -1;
  }
  if (p->child->WaitReadable(false, true, wait_ms).err) {
    ReadErr(p);
  } else if (!system && wait_ms == 0) {
    clock->SleepUntil(std::min(deadline, now() + kLineLookMs), p->killed.get_token());
  }
}

int64_t Decoder::Impl::InfoFor(FFmpegProcess* p, int64_t j) {
  if (p->pending) {
    if (j < p->pending->n) return -1;
    const FrameInfo kept = *p->pending;
    p->pending.reset();
    if (kept.n == j) return kept.idx;
  }
  const int64_t deadline = now() + kInfoWaitMs;
  for (;;) {
    if (!p->info.empty()) {
      const FrameInfo got = p->info.front();
      p->info.pop_front();
      if (got.n == j) return got.idx;
      if (got.n > j) {
        p->pending = got;
        return -1;
      }
      continue;  // a line for an earlier picture that was already matched
    }
    if (p->err_done || now() >= deadline) return -1;
    AwaitErr(p, deadline);
  }
}

bool Decoder::Impl::ReadPicture(FFmpegProcess* p, base::Bytes& buf) {
  size_t have = 0;
  while (have < buf.size()) {
    // Standard error is read as it comes, so a child writing much of it
    // never blocks there with a picture unwritten.
    const auto ready = p->child->WaitReadable(true, !p->err_done, -1);
    if (ready.err) ReadErr(p);
    if (!ready.out) continue;
    const ssize_t got = p->child->ReadOut(buf.data() + have, buf.size() - have);
    if (got <= 0) return false;
    have += size_t(got);
  }
  return true;
}

// One thread per child: pictures, and the checksum lines they wait for.
void Decoder::Impl::ReadOutput(FFmpegProcess* p) {
  base::Bytes buf;
  int ahead = 0;
  for (int64_t j = 0;; ++j) {
    if (buf.size() != frame_bytes) buf = TakeBuf();
    if (!ReadPicture(p, buf)) break;
    const int64_t t = now();
    p->got_frame = true;
    const int64_t seq = InfoFor(p, j);
    Match match;
    int64_t fed = 0;
    {
      std::lock_guard lock(p->mu);
      // The pictures the filter skipped come first.
      match = reorders ? MatchReordered(p->fifo, seq, j == 0 ? p->skip : 0, t) : MatchInOrder(p->fifo, seq, t);
      fed = p->fed;
    }
    if (match.passed > 0) Count([&](Stats& s) { s.frames_lost += uint64_t(match.passed); });
    if (!match.matched) {
      // Belongs to no pending packet: dropped, buffer kept for the next.
      if (seq >= fed && ++ahead == kOutOfStep)
        FailProcess(p, fmt::format("out of step: a picture of packet {} with {} fed", seq, fed));
      continue;
    }
    ahead = 0;
    HoldCheck(p, match.held, t);
    const Meta& m = match.meta;
    lat.Record(std::chrono::milliseconds(t - m.at_ms), 1);
    bool deliver = m.deliver;
    if (m.group != 0) {
      // Only the first picture out of a group: kicked copies are skipped.
      uint64_t seen = delivered_group.load();
      deliver = false;
      while (m.group > seen && !(deliver = delivered_group.compare_exchange_weak(seen, m.group))) {
      }
    }
    if (!deliver) {
      Count([](Stats& s) {
        s.frames_decoded++;
        s.frames_skipped++;
      });
      continue;
    }
    Frame f;
    f.timestamp = m.ts;
    f.received_ms = m.at_ms;
    f.fed_ms = m.fed_at_ms;
    f.decoded_ms = t;
    f.keyframe = m.key;
    if (cfg.pix_fmt == "nv12") {
      f.yuv = img::NV12::FromBuffer(cfg.width, cfg.height, std::move(buf));
    } else {
      f.image = img::RGB::FromPixels(cfg.width, cfg.height, std::move(buf));
    }
    buf = {};
    Deliver(std::move(f));
  }
  RecycleBuf(std::move(buf));
  const bool was_dead = p->dead.exchange(true);
  p->child->CloseInput();
  p->child->Kill();
  p->killed.request_stop();
  while (!p->err_done && ReadErr(p)) {  // its last lines
  }
  const base::ChildExit exit = p->child->Wait();
  if (!was_dead && !life.stop_requested()) Count([&](Stats& s) { s.last_failure = "ffmpeg ended: " + exit.text; });
  p->exited.Fire();
}

void Decoder::Impl::HoldCheck(FFmpegProcess* p, bool held, int64_t now_ms) {
  if (held) Count([](Stats& s) { s.held_frames++; });
  HoldTracker::Cure cure;
  {
    std::lock_guard lock(hold_mu);
    cure = hold.Step(held, now_ms, bool(cfg.on_persistent_hold));
  }
  if (cure == HoldTracker::Cure::kNone) return;  // every picture: the text below is made only for a cure
  const std::string what =
      fmt::format("held frames: {} pictures in a row came out only with the next packet", kHeldRun);
  if (cure == HoldTracker::Cure::kRestart) {
    Count([](Stats& s) { s.held_restarts++; });
    FailProcess(p, what);
  } else if (cure == HoldTracker::Cure::kReopen) {
    Count([](Stats& s) { s.held_reopens++; });
    const std::string again = what + ", again after a restart";
    Log("decode: " + again);
    cfg.on_persistent_hold(again);
  }
}

void Decoder::Impl::LostRefs(FFmpegProcess* p) {
  int64_t before = now();
  {
    std::lock_guard lock(p->mu);
    if (!p->fifo.empty()) before = p->fifo.front().fed_at_ms;
  }
  hole_before_ms = before;
  hole = true;
  Count([](Stats& s) { s.hole_resets++; });
  FailProcess(p, "reference pictures missing (a hole in the stream): waiting for the next keyframe");
}

void Decoder::Impl::FailProcess(FFmpegProcess* p, const std::string& reason) {
  if (p->dead.exchange(true)) return;
  Count([&](Stats& s) { s.last_failure = reason; });
  Log(fmt::format("decode: restarting ffmpeg ({})", reason));
  p->child->CloseInput();
  p->child->Kill();
  p->killed.request_stop();
}

void Decoder::Impl::KillProcess() {
  std::shared_ptr<FFmpegProcess> p;
  {
    std::lock_guard lock(proc_mu);
    p.swap(proc);
  }
  if (!p) return;
  p->dead = true;
  p->child->CloseInput();
  p->child->Kill();
  p->killed.request_stop();
  p->exited.Wait({});
}

}  // namespace tavrel::decode
