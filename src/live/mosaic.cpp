#include "live/mosaic.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "live/clock90k.h"
#include "live/mosaic_hub.h"
#include "webrtc/h264_packetizer.h"

namespace tavrel::live {
namespace {

// A plan announced to a running mosaic takes over this far ahead, so that
// viewers learn its RTP time before its first picture.
constexpr uint32_t kSwitchAhead90k = 150 * 90;
// Dark grey until a cell's first picture is drawn.
constexpr uint8_t kEmptyLuma = 32, kEmptyChroma = 128;
constexpr int kMaxFps = 15;
// A shape change alone retunes at most this often; a rate change at once.
constexpr int64_t kReshapeGapMs = 2000;
// Keyframe requests start at most one process a second; a process younger
// than 4 s still has its first keyframe to give.
constexpr int64_t kKeyGapMs = 1000;
constexpr int64_t kFreshProcMs = 4000;
// Three starts within 10 s without a unit sent in between: "error".
constexpr int64_t kRestartWindowMs = 10'000;
constexpr size_t kMaxRestarts = 3;
// The output size keeps its width for 10 s after a decrease, so that a
// rate that falls does not flap the picture size.
constexpr int64_t kHoldWidthMs = 10'000;

bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

int FpsCeiling(const std::function<int()>& load) {
  const int level = load ? load() : 0;
  return level <= 0 ? 15 : level == 1 ? 10 : 6;
}

}  // namespace

json::OrderedJson WithMid(const json::OrderedJson& message, const std::string& mid) {
  json::OrderedJson one;
  for (const auto& [k, v] : message.items()) {
    one[k] = v;
    // "mid" comes after "state" and its "code".
    if (!mid.empty() && (k == "code" || (k == "state" && !message.contains("code")))) one["mid"] = mid;
  }
  return one;
}

int64_t MosaicBudget(int w, int h) {
  // 0.1 bit per pixel at 15 pictures a second.
  return std::clamp<int64_t>(int64_t{w} * h * 3 / 2, 300'000, 4'000'000);
}

std::string MosaicOffMessage(const std::string& mid) {
  json::OrderedJson m;
  m["type"] = "mosaic";
  m["state"] = "off";
  m["ts"] = 0;
  m["cells"] = json::OrderedJson::array();
  return WithMid(m, mid).dump();
}

struct Mosaic::Proc {
  uint64_t id = 0;
  std::shared_ptr<MosaicProc> proc;
  int64_t started_ms = 0;
  bool delivered = false;
  // What was handed to the process: the RTP time and layout of each
  // picture it took, the first being its unit number `base`.
  std::vector<uint32_t> ts;
  std::vector<int> layouts;
  int64_t base = 0;
};

Mosaic::Mosaic(MosaicHub& hub, base::Clock& clock, std::string label, MosaicSettings settings)
    : hub_(hub),
      clock_(clock),
      label_(std::move(label)),
      settings_(std::move(settings)),
      pay_(webrtc::NewH264Packetizer()) {}

Mosaic::~Mosaic() { Close(); }

void Mosaic::Replan(const MosaicPlan& plan, const StreamSource& source) {
  std::vector<std::shared_ptr<CellFeed>> feeds;
  for (const auto& c : plan.cells) feeds.push_back(hub_.Acquire(label_, c.did, c.w, c.h, source));
  std::vector<std::shared_ptr<CellFeed>> replaced;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      replaced = std::move(feeds);
    } else {
      replaced = std::move(pend_feeds_);
      pending_ = plan;
      pend_feeds_ = std::move(feeds);
      pend_ts_ = MsTo90k(clock_.NowMs()) + (canvas_ ? kSwitchAhead90k : 0);
    }
  }
  for (const auto& f : replaced) hub_.Release(f);
  Publish();
}

void Mosaic::Add(const std::shared_ptr<MosaicSub>& sub) {
  {
    std::lock_guard lock(mu_);
    subs_.insert(sub);
    sub->SetMosaic(shared_from_this());
    key_want_ = true;
  }
  Publish();
}

bool Mosaic::Only(const std::shared_ptr<MosaicSub>& sub) const {
  std::lock_guard lock(mu_);
  return subs_.size() == 1 && subs_.contains(sub);
}

bool Mosaic::Remove(const std::shared_ptr<MosaicSub>& sub) {
  std::lock_guard lock(mu_);
  subs_.erase(sub);
  if (!subs_.empty() || stopped_) return false;
  stopped_ = true;
  return true;
}

void Mosaic::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Mosaic::Run(std::stop_token stop) {
  // Ticks fall on multiples of the period from `base`, which restarts when
  // the frame rate changes; a slow tick skips the ticks it overran.
  int fps = 0;
  int64_t base = 0;
  while (!stop.stop_requested()) {
    const int64_t start = clock_.NowMs();
    Tick(start);
    int now_fps;
    {
      std::lock_guard lock(mu_);
      now_fps = std::max(fps_, 1);
    }
    if (now_fps != fps) {
      fps = now_fps;
      base = start;
    }
    const int64_t now = clock_.NowMs();
    const int64_t k = (now - base) * fps / 1000 + 1;
    if (!clock_.SleepUntil(base + (k * 1000 + fps - 1) / fps, stop)) return;
  }
}

void Mosaic::AdoptLocked(uint32_t ts, bool& new_canvas) {
  plan_ = std::move(*pending_);
  pending_.reset();
  feeds_ = std::move(pend_feeds_);
  pend_feeds_.clear();
  ++layout_;
  plan_ts_ = ts;
  drawn_.assign(plan_.cells.size(), 0);
  if (!canvas_ || canvas_->w() != plan_.w || canvas_->h() != plan_.h) {
    canvas_.emplace(plan_.w, plan_.h);
    new_canvas = true;
  }
  for (const auto& c : plan_.cells) canvas_->Fill(c.x, c.y, c.w, c.h, kEmptyLuma, kEmptyChroma);
}

void Mosaic::Compose(int64_t now_ms, bool& publish) {
  std::vector<std::pair<std::string, std::string>> st;
  for (size_t i = 0; i < plan_.cells.size() && i < feeds_.size(); ++i) {
    const MosaicCell& c = plan_.cells[i];
    CellFeedView v = feeds_[i]->Latest(now_ms);
    // The picture stays intact while held, even if the decoder goes on.
    if (v.pic && v.seq != drawn_[i] && canvas_->Blit(c.x, c.y, c.w, c.h, v.pic->w, v.pic->h, v.pic->y, v.pic->uv)) {
      drawn_[i] = v.seq;
    }
    st.emplace_back(c.did, v.state);
  }
  if (st != cell_st_) publish = true;
  cell_st_ = std::move(st);
}

MosaicShape Mosaic::TuneLocked(int64_t now_ms, int w, int h, int64_t& rate) {
  const int ceiling = FpsCeiling(settings_.load);
  MosaicFeedback fb;
  for (const auto& s : subs_) s->Feedback(fb, now_ms);
  fb_ = fb;
  rate = ctl_.Next(now_ms, MosaicBudget(w, h), fb);
  int hint = proc_ && proc_->proc->settings().w == w && proc_->proc->settings().h == h ? ow_ : 0;
  if (ctl_.down_at_ms() != 0 && now_ms - ctl_.down_at_ms() < kHoldWidthMs) hint = 1;
  return ShapeMosaic(w, h, rate, ceiling, hint);
}

void Mosaic::Tick(int64_t now_ms) {
  const uint32_t ts = MsTo90k(now_ms);
  std::vector<std::shared_ptr<CellFeed>> old_feeds;
  std::vector<std::shared_ptr<MosaicProc>> kill;
  bool publish = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    bool new_canvas = false;
    if (pending_ && !Before(ts, pend_ts_)) {
      old_feeds = std::move(feeds_);
      AdoptLocked(ts, new_canvas);
    }
    if (!canvas_) return;
    Compose(now_ms, publish);

    int64_t r = 0;
    const MosaicShape shape = TuneLocked(now_ms, canvas_->w(), canvas_->h(), r);
    const bool reshaped = shape.fps != fps_ || shape.w != ow_ || shape.h != oh_;
    const bool retune = r != rate_ || (reshaped && now_ms - tuned_at_ms_ >= kReshapeGapMs);
    bool apply = false;
    if (!proc_) {
      if (restarts_.size() >= kMaxRestarts) {
        if (state_ != "error") publish = true;
        state_ = "error";
        code_ = "encoder_failed";
      } else {
        apply = true;
      }
    } else if (new_canvas) {
      apply = true;
    } else if (retune) {
      log::Debug("tavrel: mosaic retune", {{"rate", r},
                                           {"fps", shape.fps},
                                           {"w", shape.w},
                                           {"h", shape.h},
                                           {"was", rate_},
                                           {"remb", fb_.remb},
                                           {"loss", fb_.loss},
                                           {"viewers", static_cast<int64_t>(subs_.size())}});
      apply = true;
    } else if (key_want_ && now_ms - last_key_ms_ >= kKeyGapMs) {
      const Proc* candidate = next_ ? next_.get() : !proc_->delivered ? proc_.get() : nullptr;
      if (candidate && now_ms - candidate->started_ms < kFreshProcMs) {
        key_want_ = false;  // its first unit is a keyframe
      } else {
        StartProcLocked(now_ms, kill);
      }
    }
    if (apply) {
      fps_ = shape.fps;
      rate_ = r;
      ow_ = shape.w;
      oh_ = shape.h;
      tuned_at_ms_ = now_ms;
      StartProcLocked(now_ms, kill);
      publish = true;
    }

    for (Proc* p : {proc_.get(), next_.get()}) {
      if (!p || p->proc->settings().w != canvas_->w() || p->proc->settings().h != canvas_->h()) continue;
      if (!p->proc->Write(*canvas_)) continue;
      p->ts.push_back(ts);
      p->layouts.push_back(layout_);
      if (p->ts.size() > kMaxProcPictures) {
        const size_t drop = p->ts.size() - kKeptProcPictures;
        p->ts.erase(p->ts.begin(), p->ts.begin() + static_cast<ptrdiff_t>(drop));
        p->layouts.erase(p->layouts.begin(), p->layouts.begin() + static_cast<ptrdiff_t>(drop));
        p->base += static_cast<int64_t>(drop);
      }
    }
  }
  for (const auto& p : kill) p->Kill();
  for (const auto& f : old_feeds) hub_.Release(f);
  if (publish) Publish();
}

void Mosaic::StartProcLocked(int64_t now_ms, std::vector<std::shared_ptr<MosaicProc>>& kill) {
  if (!canvas_ || settings_.ffmpeg.empty()) return;
  std::erase_if(restarts_, [&](int64_t t) { return now_ms - t >= kRestartWindowMs; });
  restarts_.push_back(now_ms);
  if (next_) {
    kill.push_back(next_->proc);
    next_.reset();
  }
  if (ow_ == 0 || oh_ == 0) {
    ow_ = canvas_->w();
    oh_ = canvas_->h();
  }
  const MosaicEncSettings s{settings_.enc, canvas_->w(), canvas_->h(), ow_, oh_, fps_, rate_};
  const uint64_t id = ++proc_ids_;
  std::weak_ptr<Mosaic> weak = weak_from_this();
  auto on_unit = [weak, id](int64_t index, bool key, std::vector<uint8_t> data) {
    if (auto self = weak.lock()) self->OnUnit(id, index, key, std::move(data));
  };
  auto on_exit = [weak, id](const std::optional<Error>& err) {
    if (auto self = weak.lock()) self->OnExit(id, err);
  };
  std::shared_ptr<MosaicProc> proc;
  try {
    proc = (settings_.start ? settings_.start : StartH264Proc)(settings_.ffmpeg, s, on_unit, on_exit);
  } catch (const std::exception& e) {
    log::Warn("tavrel: mosaic encoder did not start", {{"encoder", settings_.enc}, log::Err(e)});
    return;
  }
  auto p = std::make_unique<Proc>();
  p->id = id;
  p->proc = std::move(proc);
  p->started_ms = now_ms;
  (proc_ ? next_ : proc_) = std::move(p);
  last_key_ms_ = now_ms;
  key_want_ = false;
}

bool Mosaic::TakeUnitLocked(uint64_t id, int64_t index, bool key, uint32_t& ts, bool& publish,
                            std::shared_ptr<MosaicProc>& replaced) {
  if (next_ && next_->id == id && key) {
    if (proc_) replaced = proc_->proc;
    proc_ = std::move(next_);
  }
  const int64_t n = proc_ && proc_->id == id ? index - proc_->base : -1;
  if (n < 0 || n >= static_cast<int64_t>(proc_->ts.size())) return false;
  ts = proc_->ts[static_cast<size_t>(n)];
  // A young standby took this picture too and will send it as its first
  // keyframe: sending it now as well would make the RTP time go back at
  // the switch, and a receiver drops a frame older than the last it
  // decoded, keyframe or not.
  if (next_ && !next_->ts.empty() && clock_.NowMs() - next_->started_ms < kFreshProcMs &&
      !Before(ts, next_->ts.front())) {
    return false;
  }
  const int lay = proc_->layouts[static_cast<size_t>(n)];
  proc_->delivered = true;
  restarts_.clear();
  if (lay > sent_layout_) {
    sent_layout_ = lay;
    publish = true;
  }
  if (state_ != "live") {
    state_ = "live";
    code_.clear();
    publish = true;
  }
  return true;
}

void Mosaic::OnUnit(uint64_t id, int64_t index, bool key, std::vector<uint8_t> data) {
  std::shared_ptr<MosaicProc> replaced;
  std::vector<std::shared_ptr<MosaicSub>> subs;
  uint32_t ts = 0;
  int64_t pace = 0;
  bool publish = false, send;
  {
    std::lock_guard lock(mu_);
    send = TakeUnitLocked(id, index, key, ts, publish, replaced);
    if (send) {
      subs.assign(subs_.begin(), subs_.end());
      pace = ctl_.Pace();
    }
  }
  if (replaced) replaced->Kill();
  if (publish) Publish();
  if (!send) return;
  std::lock_guard sending(send_mu_);
  std::vector<std::vector<uint8_t>> payloads;
  pay_.Packetize(data, [&](std::span<const uint8_t> p, bool) { payloads.emplace_back(p.begin(), p.end()); });
  for (const auto& s : subs) s->Send(payloads, ts, pace);
}

void Mosaic::OnExit(uint64_t id, const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  if (next_ && next_->id == id) next_.reset();
  if (!proc_ || proc_->id != id || stopped_) return;
  proc_ = std::move(next_);
  if (err) log::Warn("tavrel: mosaic encoder ended", {{"encoder", settings_.enc}, log::Err(*err)});
}

void Mosaic::Keyframe() {
  std::lock_guard lock(mu_);
  key_want_ = true;
}

void Mosaic::PathChanged() {
  std::lock_guard lock(mu_);
  ctl_.PathChanged();
}

void Mosaic::Close() {
  std::unique_ptr<Proc> cur, next;
  std::vector<std::shared_ptr<CellFeed>> feeds;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = stopped_ = true;
    cur = std::move(proc_);
    next = std::move(next_);
    feeds = std::move(feeds_);
    for (auto& f : pend_feeds_) feeds.push_back(std::move(f));
    pend_feeds_.clear();
    pending_.reset();
  }
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (cur) cur->proc->Kill();
  if (next) next->proc->Kill();
  for (const auto& f : feeds) hub_.Release(f);
}

json::OrderedJson Mosaic::MessageLocked(int64_t now_ms) const {
  const bool pend = pending_.has_value();
  const MosaicPlan& plan = pend ? *pending_ : plan_;
  const auto& feeds = pend ? pend_feeds_ : feeds_;
  int w = plan.w, h = plan.h;
  if (canvas_ && canvas_->w() == plan.w && canvas_->h() == plan.h && ow_ > 0 && oh_ > 0) {
    w = ow_;
    h = oh_;
  } else if (ctl_.rate() > 0) {
    const MosaicShape s = ShapeMosaic(plan.w, plan.h, std::min(ctl_.rate(), MosaicBudget(plan.w, plan.h)), kMaxFps, 0);
    w = s.w;
    h = s.h;
  }
  json::OrderedJson m;
  m["type"] = "mosaic";
  m["state"] = state_;
  if (!code_.empty()) m["code"] = code_;
  const int layout = pend ? layout_ + 1 : layout_;
  if (layout != 0) m["layout"] = layout;
  m["ts"] = pend ? pend_ts_ : plan_ts_;
  if (w != 0) m["w"] = w;
  if (h != 0) m["h"] = h;
  if (fps_ != 0) m["fps"] = fps_;
  if (rate_ != 0) m["bitrate"] = rate_;
  if (!settings_.enc.empty()) m["encoder"] = settings_.enc;
  auto cells = json::OrderedJson::array();
  for (size_t i = 0; i < plan.cells.size() && i < feeds.size(); ++i) {
    const MosaicCell c = ScaleCell(plan.cells[i], plan.w, plan.h, w, h);
    const CellFeedView v = feeds[i]->Latest(now_ms);
    json::OrderedJson cell;
    cell["did"] = c.did;
    cell["x"] = c.x;
    cell["y"] = c.y;
    cell["w"] = c.w;
    cell["h"] = c.h;
    cell["state"] = v.state;
    if (!v.code.empty()) cell["code"] = v.code;
    cells.push_back(std::move(cell));
  }
  m["cells"] = std::move(cells);
  return m;
}

std::string Mosaic::Message(int64_t now_ms) const {
  std::lock_guard lock(mu_);
  return MessageLocked(now_ms).dump();
}

void Mosaic::Publish() {
  json::OrderedJson m;
  std::vector<std::shared_ptr<MosaicSub>> subs;
  {
    std::lock_guard lock(mu_);
    if (subs_.empty()) return;
    m = MessageLocked(clock_.NowMs());
    subs.assign(subs_.begin(), subs_.end());
  }
  for (const auto& s : subs) {
    s->Publish(WithMid(m, s->mid()).dump());
  }
}

Mosaic::Figures Mosaic::figures() const {
  std::lock_guard lock(mu_);
  Figures f;
  f.layout = layout_;
  f.fps = fps_;
  f.ow = ow_;
  f.oh = oh_;
  f.rate = rate_;
  f.state = state_;
  f.code = code_;
  f.current_pid = proc_ ? proc_->proc->pid() : 0;
  f.standby_pid = next_ ? next_->proc->pid() : 0;
  f.recorded = proc_ ? proc_->ts.size() : 0;
  f.base = proc_ ? proc_->base : 0;
  f.key_want = key_want_;
  f.restarts = static_cast<int>(restarts_.size());
  return f;
}

std::optional<Nv12> Mosaic::canvas() const {
  std::lock_guard lock(mu_);
  return canvas_;
}

}  // namespace tavrel::live
