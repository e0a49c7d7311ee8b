#include "recording/ring.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/log.h"
#include "recording/manager.h"
#include "recording/names.h"
#include "recording/track.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kGapMs = 3000;            // a longer pause between frames ends the segment
constexpr int64_t kFragmentMs = 1000;       // fragments of about a second
constexpr uint32_t kMinLastTicks = 4500;    // 50 ms: the least the last frame of a segment lasts
constexpr int64_t kSilenceMs = 30000;       // renew a subscription this long silent
constexpr int64_t kProbeEveryMs = 600000;   // probe HD again after a fallback
constexpr int64_t kProbeWindowMs = 30000;   // a probe lasts this long at most
constexpr int kWakeTicks = 5;               // the subscription side wakes every 5 s

}  // namespace

struct Ring::Segment {
  std::unique_ptr<FdFile> file;
  std::unique_ptr<Muxer> mux;
  std::string rel;
  std::filesystem::path abs;
  std::string quality;
  TrackInfo track;
  int64_t start_ms = 0;
  int64_t cut_at_ms = 0;
  std::vector<Sample> pending;
  int64_t pend_wall_ms = 0;
  struct Held {
    base::Bytes data;
    bool key = false;
    int64_t wall_ms = 0;
  };
  std::optional<Held> held;
  uint32_t last_dur = 0;
  int64_t frames = 0;
  bool broken = false;
};

Ring::Ring(Manager& manager, std::string did, std::string quality)
    : m_(manager), did_(std::move(did)), quality_(std::move(quality)) {
  writer_ = std::jthread([this](std::stop_token stop) { WriterTask(stop); });
  timer_ = std::jthread([this](std::stop_token stop) { TimerTask(stop); });
}

Ring::~Ring() { Stop(); }

void Ring::Stop() {
  // The subscriptions end first, so no callback runs once the writer drains.
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

// ---- the subscription side ----

std::function<void()> Ring::Dial(const std::string& quality) {
  try {
    const uint64_t conn = ++conn_;
    last_ms_.store(m_.clock().NowMs());
    return m_.config().source(did_, quality,
                              [this, conn, quality](const live::Frame& f) { OnFrame(f, conn, quality); });
  } catch (const std::exception&) {
    return nullptr;  // tried again at the next wake
  }
}

void Ring::OnFrame(const live::Frame& frame, uint64_t conn, const std::string& quality) {
  const int64_t now = m_.clock().NowMs();
  last_ms_.store(now);
  // At most kRingQueueFrames frames wait; the queue's one more place is the
  // tick's, so a tick never takes a frame's.
  if (queued_frames_.load() >= kRingQueueFrames || !items_.TryPush(InFrame{frame, now, gen_.load(), conn, quality})) {
    ++gen_;
    return;
  }
  ++queued_frames_;
}

void Ring::TimerTask(std::stop_token stop) {
  std::function<void()> main, probe;
  auto end = [](std::function<void()>& f) {
    if (f) f();
    f = nullptr;
  };
  std::string effective = quality_;
  int64_t since_ms = 0, probe_at_ms = 0;
  auto probe_frames = std::make_shared<std::atomic<uint64_t>>(0);
  for (int tick = 0;; ++tick) {
    if (tick % kWakeTicks == 0) {
      const int64_t now = m_.clock().NowMs();
      if (probe && probe_frames->load() > 0) {
        end(probe);
        end(main);
        main = Dial(quality_);
        since_ms = now;
        effective = quality_;
        log::Info("recording back to HD", {{"did", did_}});
      } else {
        if (probe && now - probe_at_ms > kProbeWindowMs) end(probe);
        const bool stale = main && now - last_ms_.load() > kSilenceMs;
        if (main && effective == "hd" && quality_ == "hd" && now - since_ms > kSilenceMs &&
            last_ms_.load() < since_ms + 1 && m_.CanFallBack(did_)) {
          end(main);
          main = Dial("sd");
          since_ms = probe_at_ms = now;
          effective = "sd";
          log::Warn("no HD stream from this camera while its SD stream is in use: recording SD", {{"did", did_}});
        } else {
          if (stale) end(main);
          if (!main) {
            main = Dial(effective);
            since_ms = now;
          }
          if (effective != quality_ && !probe && now - probe_at_ms > kProbeEveryMs) {
            probe_at_ms = now;
            probe_frames->store(0);
            try {
              probe = m_.config().source(did_, quality_, [probe_frames](const live::Frame&) { ++*probe_frames; });
            } catch (const std::exception&) {
            }
          }
        }
      }
    }
    if (!m_.clock().SleepFor(milliseconds(1000), stop)) break;
    // Only an empty queue needs a tick: a busy writer judges no silence.
    if (items_.Size() == 0) items_.TryPush(Tick{});
  }
  end(probe);
  end(main);
}

// ---- the writer ----

void Ring::WriterTask(std::stop_token stop) {
  auto handle = [this](Item& item) {
    if (auto* f = std::get_if<InFrame>(&item)) {
      --queued_frames_;
      Handle(*f);
    } else {
      OnTick();
    }
  };
  while (auto item = items_.Pop(stop)) handle(*item);
  while (auto item = items_.TryPop()) {
    if (std::holds_alternative<InFrame>(*item)) handle(*item);
  }
  Finish();
}

void Ring::OnTick() {
  // Only an idle writer judges silence: one that lags behind its queue would
  // take its own delay for a gap in the stream. The time is read first, so a
  // frame queued after it was read cannot make it look late.
  const int64_t now = m_.clock().NowMs();
  if (seg_ && items_.Size() == 0 && now - last_at_ms_ > kGapMs) Finish();
}

void Ring::Handle(const InFrame& f) {
  if (f.conn != last_conn_) {
    last_conn_ = f.conn;
    Finish();
    anchor_.Reset();
  }
  if (f.gen != last_gen_) {
    last_gen_ = f.gen;
    need_key_ = true;
  }
  if (seg_ && f.at_ms - last_at_ms_ > kGapMs) Finish();
  if (f.frame.keyframe && cut_.exchange(false)) {
    Finish();
    anchor_.Reset();
  }
  last_at_ms_ = f.at_ms;
  const Anchor::Wall wall = anchor_.At(f.frame.timestamp, f.frame.keyframe, f.at_ms);
  if (wall.discontinuity) Finish();
  if (need_key_) {
    if (!f.frame.keyframe) return;
    need_key_ = false;
  }
  if (!f.frame.data || f.frame.data->empty()) return;
  const codec::ByteView annexb(*f.frame.data);
  if (f.frame.keyframe) {
    std::optional<TrackInfo> track = TrackOf(f.frame.codec, annexb);
    if (seg_ && (wall.ms >= seg_->cut_at_ms ||
                 (track && (track->codec != seg_->track.codec || track->config != seg_->track.config)))) {
      Finish(wall.ms);
    }
    if (!seg_) {
      if (!track || m_.Paused()) return;
      try {
        Open(*track, wall.ms, f.quality);
      } catch (const std::exception& e) {
        m_.WriteFailed(did_, e);
        need_key_ = true;
        return;
      }
    }
  }
  if (seg_) Add(ToAVCC(annexb), f.frame.keyframe, wall.ms);
}

void Ring::Open(const TrackInfo& track, int64_t t, const std::string& q) {
  const std::string quality = q.empty() ? quality_ : q;
  std::string rel = SegmentPath(m_.FolderOf(did_), t, m_.config().location, quality);
  const std::string base = rel.substr(0, rel.size() - 4);
  auto exists = [](const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 || errno != ENOENT;
  };
  for (int n = 2; exists(m_.Abs(rel)) || exists(m_.Abs(rel + ".part")); ++n) rel = base + " (" + std::to_string(n) + ").mp4";
  auto seg = std::make_unique<Segment>();
  seg->rel = rel;
  seg->abs = m_.Abs(rel);
  const std::filesystem::path part = seg->abs.string() + ".part";
  seg->file = std::make_unique<FdFile>(m_.Create(part, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC));
  try {
    seg->mux = std::make_unique<Muxer>(*seg->file, track, t, 0);
  } catch (const std::exception&) {
    seg->file.reset();
    std::filesystem::remove(part);
    m_.RemoveSegmentDirs(rel);
    throw;
  }
  // The first whole minute after t, or the one after it when that is less
  // than 30 s away: segments last 30 to 90 s and then start near minutes.
  int64_t cut = (t / 60000 + 1) * 60000;
  if (cut - t < 30000) cut += 60000;
  seg->quality = quality;
  seg->track = track;
  seg->start_ms = t;
  seg->cut_at_ms = cut;
  seg_ = std::move(seg);
}

void Ring::Add(base::Bytes data, bool key, int64_t w) {
  Segment& s = *seg_;
  if (s.held) {
    const uint32_t dur = static_cast<uint32_t>(std::max<int64_t>(w - s.held->wall_ms, 1) * 90);
    if (s.pending.empty()) s.pend_wall_ms = s.held->wall_ms;
    s.pending.push_back({std::move(s.held->data), dur, s.held->key});
    s.last_dur = dur;
  }
  s.held = Segment::Held{std::move(data), key, w};
  ++s.frames;
  if (!s.pending.empty() && w - s.pend_wall_ms >= kFragmentMs) Flush();
}

void Ring::Flush() {
  Segment& s = *seg_;
  if (s.pending.empty() || s.broken) {
    s.pending.clear();
    return;
  }
  try {
    s.mux->Write(s.pend_wall_ms, s.pending);
    s.file->Sync();
  } catch (const std::exception& e) {
    s.broken = true;
    m_.WriteFailed(did_, e);
  }
  s.pending.clear();
}

void Ring::Finish(std::optional<int64_t> end_ms) {
  if (!seg_) return;
  if (seg_->held) {
    Segment& s = *seg_;
    const int64_t wall = s.held->wall_ms;
    const int64_t end = end_ms && *end_ms > wall ? *end_ms : wall + std::max(s.last_dur, kMinLastTicks) / 90;
    const uint32_t dur = static_cast<uint32_t>(std::max<int64_t>(end - wall, 1) * 90);
    if (s.pending.empty()) s.pend_wall_ms = wall;
    s.pending.push_back({std::move(s.held->data), dur, s.held->key});
    s.held.reset();
  }
  Flush();
  std::unique_ptr<Segment> s = std::move(seg_);
  const std::filesystem::path part = s->abs.string() + ".part";
  bool ok = !s->broken && s->mux->sequence() > 0;
  try {
    s->mux->PatchDurations(*s->file);
    s->file->Sync();
    s->file->Close();
  } catch (const std::exception& e) {
    ok = false;
    m_.WriteFailed(did_, e);
  }
  // A failed segment is salvaged up to its last fragment on disk; what
  // cannot be salvaged now keeps its .part file for the next start.
  if (!ok) {
    s->file.reset();
    m_.RecoverPart(part, did_, s->quality);
    return;
  }
  std::error_code ec;
  std::filesystem::rename(part, s->abs, ec);
  if (ec) return;
  // The rename reaches the disk before the row does: no row may name a file
  // that a power cut takes back to its .part name.
  m_.SyncFolder(s->abs.parent_path());
  store::Segment row;
  row.did = did_;
  row.quality = s->quality;
  row.start_ms = s->start_ms;
  row.end_ms = s->start_ms + static_cast<int64_t>(s->mux->decode_time() / 90);
  row.bytes = s->mux->offset();
  row.path = s->rel;
  row.codec = s->track.codec;
  row.width = s->track.width;
  row.height = s->track.height;
  row.frames = s->frames;
  m_.Indexed(row);
}

}  // namespace tavrel::recording
