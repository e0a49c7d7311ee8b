// The feeder task: the packet path, pacing, the mode-switch catch-up, the
// 50 ms tick with the stall rule, restarts and kicks.
#include <fmt/format.h>

#include <algorithm>

#include "codec/nal.h"
#include "codec/repeated_headers.h"
#include "vision/decode/decoder_impl.h"

namespace tavrel::decode {
namespace {

constexpr int64_t kTickMs = 50;
constexpr int64_t kMinBackoffMs = 100;
constexpr int64_t kMaxBackoffMs = 5000;
constexpr int kMaxKicks = 5;

// The access unit delimiter that ends each packet for ffmpeg's parser, so a
// picture is decoded at once rather than when the next packet arrives.
constexpr uint8_t kAudH264[] = {0, 0, 0, 1, 0x09, 0xf0};        // type 9, primary_pic_type 7
constexpr uint8_t kAudH265[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};  // type 35, pic_type 2

}  // namespace

void Decoder::Impl::Run(std::stop_token stop) {
  fs.next_tick_ms = now() + kTickMs;
  while (!stop.stop_requested()) {
    const bool woken = in_wake.SleepUntil(*clock, fs.next_tick_ms, stop);
    if (stop.stop_requested()) break;
    if (woken) {
      // The two queues trade storage, so taking a batch allocates nothing.
      Ring<Queued>& batch = fs.batch;
      batch.clear();
      {
        std::lock_guard lock(in_mu);
        batch.swap(in);
      }
      for (size_t i = 0; i < batch.size() && !stop.stop_requested(); ++i) HandlePacket(std::move(batch[i]));
      CatchUp();
      handled_total += batch.size();
    }
    if (now() >= fs.next_tick_ms) {
      Tick();
      fs.next_tick_ms = now() + kTickMs;
    }
    if (Mode(mode.load()) == Mode::kKeyframes) fs.last_paced_mode = 0;
    seen_ms = now();
  }
  KillProcess();
  std::lock_guard lock(out_mu);
  done = true;
  out_cv.notify_all();
}

void Decoder::Impl::HandlePacket(Queued q) {
  ApplyHoleRule();
  AddToGroup(std::move(q));
}

// Steps after the hole rule: grow or open the group, then feed by mode.
void Decoder::Impl::AddToGroup(Queued q) {
  const size_t bytes = q.packet.data->size();
  if (q.packet.keyframe || (!fs.open && codec::HasRecoveryPoint(bitstream, *q.packet.data))) {
    fs.group.clear();
    fs.group_bytes = 0;
    fs.open = true;
    fs.fed_count = 0;
  } else if (fs.open && (fs.group.size() >= kMaxGroup || fs.group_bytes + bytes > kMaxGroupBytes) &&
             !CutToRecoveryPoint()) {
    // A group this long with nowhere to start it again: wait for the next
    // key frame or recovery point.
    fs.group.clear();
    fs.group_bytes = 0;
    fs.open = false;
    fs.fed_count = 0;
  }
  if (!fs.open) {
    Count([](Stats& s) { s.packets_dropped++; });
    return;
  }
  const bool key = q.packet.keyframe;
  fs.group_bytes += bytes;
  fs.group.push_back(std::move(q));
  if (fs.restart_at_ms != 0 && now() < fs.restart_at_ms) return;
  if (Mode(mode.load()) == Mode::kPaced) {
    FeedPaced();
  } else if (key) {
    FeedKeyframe(fs.group.back());
  }
}

// A stream with intra refresh has no key frame after its first, but a
// decoder can start at a recovery point: the full group goes on from its
// newest one, so decoding goes on and a restart still has a start.
bool Decoder::Impl::CutToRecoveryPoint() {
  size_t from = fs.group.size();
  while (--from > 0 && !codec::HasRecoveryPoint(bitstream, *fs.group[from].packet.data)) {
  }
  if (from == 0) return false;
  for (size_t i = 0; i < from; ++i) fs.group_bytes -= fs.group[i].packet.data->size();
  fs.group.erase(fs.group.begin(), fs.group.begin() + long(from));
  fs.fed_count = fs.fed_count > from ? fs.fed_count - from : 0;
  return true;
}

bool Decoder::Impl::PaceDeliver(uint32_t ts) const {
  const double r = double(fps.load()) / 1000;
  if (r <= 0 || !fs.chosen) return true;
  // 90 % of the nominal interval on the 90 kHz clock, so jitter does not
  // skip a picture that is due.
  return double(uint32_t(ts - fs.chosen_ts)) >= 0.9 * 90000 / r;
}

void Decoder::Impl::FeedPaced() {
  // The second round is for a first feed that met a new process: the group
  // then goes in again from its key frame.
  for (int round = 0; round < 2; ++round) {
    bool met_new = false;
    while (fs.fed_count < fs.group.size()) {
      const Queued& q = fs.group[fs.fed_count];
      const bool newest = fs.fed_count + 1 == fs.group.size();
      const bool deliver = newest && (fs.last_paced_mode == 0 || PaceDeliver(q.packet.timestamp));
      const FeedResult r = FeedPacket(deliver, 0, q);
      if (r == FeedResult::kNewProcess) met_new = true;
      if (r != FeedResult::kFed) break;
      fs.fed_count++;
      if (deliver) {
        fs.chosen = true;
        fs.chosen_ts = q.packet.timestamp;
      }
    }
    if (!met_new) break;
  }
  fs.last_paced_mode = int32_t(Mode::kPaced);
}

void Decoder::Impl::FeedKeyframe(const Queued& q) {
  const uint64_t group = ++fs.next_group;
  FeedResult r = FeedPacket(true, group, q);
  if (r != FeedResult::kFed) r = FeedPacket(true, group, q);
  if (r != FeedResult::kFed) return;
  fs.fed_count = 1;
  fs.chosen = true;
  fs.chosen_ts = q.packet.timestamp;
  const auto& data = *q.packet.data;
  // A CRA starts an open group as an IDR starts a closed one: both may sit
  // in the decoder until more input comes.
  if (!codec::IsRandomAccess(bitstream, data)) return;
  auto p = CurrentProcess();
  if (!p) return;
  std::lock_guard lock(p->mu);
  fs.kick = {true, q, group, p->id, now(), 0, p->fed};
}

void Decoder::Impl::CatchUp() {
  // Just switched to paced with only part of the group fed: bring it up to
  // its newest packet and deliver that one now.
  if (Mode(mode.load()) != Mode::kPaced || fs.last_paced_mode != 0 || !fs.open) return;
  if (fs.fed_count == 0 || fs.fed_count >= fs.group.size()) return;
  Queued newest = std::move(fs.group.back());
  fs.group.pop_back();
  fs.group_bytes -= newest.packet.data->size();
  AddToGroup(std::move(newest));
}

void Decoder::Impl::ApplyHoleRule() {
  if (!hole.exchange(false)) return;
  // At or before: the clock counts milliseconds, and a packet is often
  // taken and fed within the same one.
  if (fs.open && !fs.group.empty() && fs.group.front().at_ms <= hole_before_ms.load()) {
    fs.group.clear();
    fs.group_bytes = 0;
    fs.open = false;
    fs.fed_count = 0;
  }
}

void Decoder::Impl::Tick() {
  const int64_t t = now();
  auto p = CurrentProcess();
  // Stall: packets went in and nothing came out for too long.
  if (p && !p->dead) {
    std::string why;
    {
      std::lock_guard lock(p->mu);
      if (p->fifo.size() >= 3 && !paused) {
        const int64_t since = std::max(p->fifo.front().fed_at_ms, resumed_at_ms.load());
        if (t - since > cfg.stall_timeout.count())
          why = fmt::format("no output: {} of {} fed pictures pending, mode {}", p->fifo.size(), p->fed, mode.load());
      }
    }
    if (!why.empty()) FailProcess(p.get(), why);
  }
  // Restart timing: back off while processes keep dying without a picture.
  if (p && p->dead && fs.restart_at_ms == 0) {
    fs.backoff_ms = std::min(std::max(2 * fs.backoff_ms, kMinBackoffMs), kMaxBackoffMs);
    fs.restart_at_ms = t + fs.backoff_ms;
  } else if (p && !p->dead && p->got_frame) {
    fs.restart_at_ms = 0;
    fs.backoff_ms = 0;
  }
  if (fs.restart_at_ms != 0 && t >= fs.restart_at_ms) {
    fs.restart_at_ms = 0;
    ApplyHoleRule();
    if (Mode(mode.load()) == Mode::kPaced && fs.open && !fs.group.empty()) {
      fs.fed_count = 0;
      fs.fed_proc = 0;
      fs.last_paced_mode = 0;
      Queued newest = std::move(fs.group.back());
      fs.group.pop_back();
      fs.group_bytes -= newest.packet.data->size();
      AddToGroup(std::move(newest));
    } else if (Mode(mode.load()) == Mode::kKeyframes && fs.open && !fs.group.empty() &&
               fs.group.front().packet.keyframe &&
               last_out.load() != uint64_t(fs.group.front().packet.timestamp) + 1) {
      fs.fed_count = 0;
      fs.fed_proc = 0;
      FeedKeyframe(fs.group.front());
    }
  }
  Kick();
}

// A decoder may sit on a key frame's picture until more input comes: the
// same key frame again pushes it out (its own copy comes out skipped).
void Decoder::Impl::Kick() {
  auto& k = fs.kick;
  if (!k.armed || Mode(mode.load()) != Mode::kKeyframes) return;
  auto p = CurrentProcess();
  if (!p || p->id != k.proc || p->dead || delivered_group.load() >= k.group || k.count >= kMaxKicks) return;
  const int64_t delay = p->got_frame ? 120 : 600;
  const int64_t t = now();
  if (t - k.at_ms <= delay) return;
  int64_t fed;
  {
    std::lock_guard lock(p->mu);
    fed = p->fed;
  }
  if (fed != k.mark || FeedPacket(false, k.group, k.packet) != FeedResult::kFed) {
    k.armed = false;
    return;
  }
  k.count++;
  k.at_ms = t;
  std::lock_guard lock(p->mu);
  k.mark = p->fed;
  Count([](Stats& s) { s.kicks++; });
}

FeedResult Decoder::Impl::FeedPacket(bool deliver, uint64_t group, const Queued& q) {
  if (fs.restart_at_ms != 0 && now() < fs.restart_at_ms) return FeedResult::kNoProcess;
  bool start_failed = false;
  auto p = EnsureProcess(&start_failed);
  if (!p) {
    // A program that cannot start backs off like one that dies: without it
    // every packet of every camera would spawn and log once more.
    if (start_failed && fs.restart_at_ms == 0) {
      fs.backoff_ms = std::min(std::max(2 * fs.backoff_ms, kMinBackoffMs), kMaxBackoffMs);
      fs.restart_at_ms = now() + fs.backoff_ms;
    }
    return FeedResult::kNoProcess;
  }
  if (p->id != fs.fed_proc) {
    fs.fed_proc = p->id;
    fs.fed_count = 0;
    return FeedResult::kNewProcess;
  }
  const Packet& pkt = q.packet;
  {
    std::lock_guard lock(p->mu);
    p->fifo.push_back({pkt.timestamp, q.at_ms, now(), pkt.keyframe, deliver, group, p->fed});
    p->fed++;
  }
  // Repeated headers dropped first, so the rewrite below sees one SPS.
  auto& buf = fs.write_buf;
  buf.clear();
  // Room for the delimiter and an SPS a few bytes longer, and twice that
  // (up to the largest packet taken), so the next key frame a little
  // larger than any before fits too.
  const size_t need = pkt.data->size() + 64;
  if (buf.capacity() < need) buf.reserve(std::min(2 * need, kMaxPacketBytes + 64));
  codec::AppendWithoutRepeatedHeaders(bitstream, *pkt.data, buf);
  if (bitstream == codec::Codec::kH265 && pkt.keyframe && !reorders) {
    const bool rewritten = fs.key_sps.Rewrite(buf);
    const std::string& note = fs.key_sps.note();
    Count([&](Stats& s) {
      if (rewritten) s.sps_rewritten++;
      if (note == s.sps_ordering) return;
      if (!s.sps_ordering.empty()) s.sps_changes++;
      s.sps_ordering = note;
    });
  }
  if (bitstream == codec::Codec::kH264) {
    buf.insert(buf.end(), std::begin(kAudH264), std::end(kAudH264));
  } else {
    buf.insert(buf.end(), std::begin(kAudH265), std::end(kAudH265));
  }
  std::string error;
  // Bounded like the stall rule: a child that stops reading is replaced
  // instead of holding the feeder, and with it the ticks, forever.
  if (!p->child->Write(buf, &error, cfg.stall_timeout)) {
    // Closing kills the child under a write: that is no failure to report.
    if (!life.stop_requested()) FailProcess(p.get(), "write: " + error);
    return FeedResult::kWriteFailed;
  }
  Count([](Stats& s) { s.packets_fed++; });
  return FeedResult::kFed;
}

}  // namespace tavrel::decode
