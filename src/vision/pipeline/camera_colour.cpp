// The colour memory of each person track and the identity swaps it
// decides: while a person stands clear, a colour sample every 400 ms (at
// most 8); when a contact of exactly two tracks ends, the colours before
// and after tell whether the tracker handed each person's box to the other.
#include "vision/pipeline/camera.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kSampleEveryNs = 400'000'000;
constexpr size_t kMaxSamples = 8;
constexpr int64_t kSwapWithinNs = 4'000'000'000;

bool FullPre(const ColourDesc& d) { return d.upper.size() == kColourBins && d.lower.size() == kColourBins; }

}  // namespace

void Camera::ObserveAppearance(const std::vector<PersonWork>& work, const Analysed& f,
                               const std::unordered_map<uint64_t, std::vector<uint64_t>>& partners, int64_t now_ns) {
  for (const PersonWork& pw : work) {
    TrackState::Appear& a = pw.st->appear;
    auto touching = partners.find(pw.t->id);
    const bool touch = touching != partners.end() && !touching->second.empty();
    if (!touch && a.contact && a.swap) a.swap->ended_ns = now_ns;
    if (touch && !a.contact) {
      auto check = std::make_unique<TrackState::Appear::SwapCheck>();
      if (a.samples.size() >= 2) check->pre = MeanColour(a.samples);
      a.swap = std::move(check);
      a.samples.clear();
      a.last_ns = 0;
    }
    if (touch && a.swap) {
      for (uint64_t p : touching->second) {
        if (std::find(a.swap->partners.begin(), a.swap->partners.end(), p) == a.swap->partners.end()) {
          a.swap->partners.push_back(p);
        }
      }
    }
    if (a.was_lost) {
      a.samples.clear();
      a.last_ns = 0;
    }
    const img::Rect& px = pw.t->box;
    Box nb = NormBox(px, f.pic->w(), f.pic->h());
    if (!a.has_entry) {
      a.entry = nb;
      a.has_entry = true;
    }
    a.exit = nb;
    a.last_seen_ns = now_ns;
    if (touch || (!a.samples.empty() && now_ns - a.last_ns < kSampleEveryNs)) continue;
    if (!Isolated(pw.t->id, person_boxes_, px)) continue;
    std::optional<ColourDesc> d = DescribeColour(*f.pic, px);
    if (!d) continue;
    a.last_ns = now_ns;
    a.samples.push_back(std::move(*d));
    if (a.samples.size() > kMaxSamples) a.samples.erase(a.samples.begin());
  }
  ResolveSwaps(work, now_ns);
}

void Camera::ResolveSwaps(const std::vector<PersonWork>& work, int64_t now_ns) {
  for (const PersonWork& pw : work) {
    TrackState::Appear& a = pw.st->appear;
    if (!a.swap || a.swap->ended_ns == 0) continue;
    if (now_ns - a.swap->ended_ns > kSwapWithinNs || a.swap->partners.size() != 1 || !FullPre(a.swap->pre)) {
      a.swap.reset();
      continue;
    }
    auto it = tracks_.find(a.swap->partners[0]);
    if (it == tracks_.end() || !it->second.appear.swap) {
      a.swap.reset();
      continue;
    }
    TrackState& partner = it->second;
    TrackState::Appear& b = partner.appear;
    if (a.samples.size() < 2 || b.swap->ended_ns == 0 || b.samples.size() < 2) continue;
    std::unique_ptr<TrackState::Appear::SwapCheck> mine = std::move(a.swap), theirs = std::move(b.swap);
    if (theirs->partners.size() != 1 || theirs->partners[0] != pw.t->id || !FullPre(theirs->pre)) continue;
    if (SwapVerdict(mine->pre, MeanColour(a.samples), theirs->pre, MeanColour(b.samples)) == 1) {
      SwapIdentities(*pw.st, partner, now_ns);
    }
  }
}

void Camera::SwapIdentities(TrackState& a, TrackState& b, int64_t now_ns) {
  std::swap(a.face.acc, b.face.acc);
  std::swap(a.retrack.inherit, b.retrack.inherit);
  std::swap(a.face.best, b.face.best);
  std::swap(a.face.best_q, b.face.best_q);
  for (TrackState* st : {&a, &b}) {
    ++st->face.stats.appear_swaps;
    if (!st->face.recheck) Recheck(*st, now_ns);
  }
}

}  // namespace tavrel::vision::pipeline
