// A session's side of automatic quality: the control step, the statistics
// and the viewer's playback reports.
#include <algorithm>

#include "live/frames_slot.h"
#include "live/rtc_session.h"

namespace tavrel::live {

std::shared_ptr<Slot> RtcSession::SlotFor(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : it->second;
}

void RtcSession::SetReplayDecodeOnly() {
  replay_decode_only_->store(true);
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : slots_) slots.push_back(s);
  }
  for (const auto& s : slots) {
    if (auto frames = std::dynamic_pointer_cast<FramesSlot>(s)) frames->SetReplayDecodeOnly(true);
  }
}

bool RtcSession::NoteApp(const std::map<std::string, AppTileStats>& tiles) {
  if (tiles.size() > kMaxAppTiles) return false;
  bool bad = AppReportBad(tiles);
  std::lock_guard lock(app_mu_);
  app_at_ms_ = core_->clock.NowMs();
  app_bad_ = bad;
  return true;
}

base::Millis RtcSession::VideoDelay() const {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : slots_) slots.push_back(s);
  }
  base::Millis d{0};
  for (const auto& s : slots) d = std::max(d, s->QueueDelay());
  return d;
}

std::vector<AutoEntry> RtcSession::AutoSlots() const {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : order_) {
      auto it = slots_.find(id);
      if (it != slots_.end()) slots.push_back(it->second);
    }
  }
  std::vector<AutoEntry> out;
  for (const auto& s : slots) {
    if (auto v = s->Auto()) out.push_back({s->id(), s, *v});
  }
  std::stable_sort(out.begin(), out.end(), [](const AutoEntry& a, const AutoEntry& b) {
    if (a.v.selected != b.v.selected) return a.v.selected;
    return a.v.h > b.v.h;
  });
  return out;
}

std::optional<SctpFigures> RtcSession::Sctp() const {
  auto f = pc_->SctpFigures();
  if (!f) return std::nullopt;
  return SctpFigures{f->bytes_sent, f->buffered_amount, base::Millis(f->srtt_ms)};
}

void RtcSession::Control(int64_t now_ms) {
  bool app_bad;
  {
    std::lock_guard lock(app_mu_);
    // A report counts for 3 s.
    app_bad = app_bad_ && now_ms - app_at_ms_ < 3000;
  }
  bw_.Step(now_ms, Sctp(), VideoDelay(), app_bad, [this] { return AutoSlots(); });
}

void RtcSession::PublishStats() {
  std::vector<std::shared_ptr<Slot>> slots;
  std::vector<std::shared_ptr<StateChannel>> wanting;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : order_) {
      auto it = slots_.find(id);
      if (it != slots_.end()) slots.push_back(it->second);
    }
    for (const auto& c : state_) {
      if (c->Wants("stats")) wanting.push_back(c);
    }
  }
  // The counters cover one second each, wanted or not.
  std::map<std::string, SlotTile> tiles;
  for (const auto& s : slots) tiles[s->id()] = s->TakeTile();
  if (wanting.empty()) return;
  std::string json = StatsMessage(bw_, tiles, ParsePath(pc_->SelectedPath()));
  std::lock_guard lock(mu_);
  for (const auto& c : state_) {
    if (c->Wants("stats")) c->Keyed("stats", "stats", json);
  }
}

}  // namespace tavrel::live
