// The follower: picking a lone person or the user's choice, keeping the
// track while it is in view, noticing a tracker that swapped two people who
// touched, re-finding the person (an untracked box where the person was,
// recognition, the colours of the clothes, a face check), and the words of
// the status. Also the colour signatures it compares.
#include "vision/guided/target.h"

#include <algorithm>
#include <cmath>

#include "vision/guided/coverage.h"
#include "vision/guided/skeleton.h"

namespace tavrel::guided {

namespace {

// A person missing this long is lost; a choice looks back as far.
constexpr int64_t kLostMs = 3000;
// Another person at least this share of the tallest's height makes the
// pick the user's.
constexpr float kRivalShare = 0.4f;
// An untracked box where the person was a moment ago is the person.
constexpr int64_t kUntrackedMs = 1000;
constexpr float kUntrackedIoU = 0.5f;
// Boxes are widened by this share of their size on every side when looking
// for a contact.
// The colour model follows slow changes of light.
constexpr float kModelKeep = 0.9f;
// A swap is only suspected within this time of a contact, once the model
// has seen enough frames, and decided after kSwapFrames of mismatch.
constexpr int64_t kContactMs = 2000;
constexpr int kModelFrames = 4;
constexpr float kSameColours = 0.55f;
constexpr int kSwapFrames = 3;
// Re-finding by appearance: a clear best match, and a plausible place and
// size for the time missing.
constexpr float kAppearanceMin = 0.8f;
constexpr float kAppearanceLead = 0.1f;
constexpr int64_t kPlausibleMs = 3000;
constexpr float kMinHeightRatio = 0.6f, kMaxHeightRatio = 1.6666666f;
constexpr float kMotionBase = 0.6f, kMotionPerSecond = 1.5f;
// A probed face needs this eye distance to be compared at all.
constexpr float kProbeEyePx = 14;

// Signature bands as shares of the box height from its top, the central
// share of its width, and the samples a band may take.
constexpr double kTorsoTop = 0.2, kTorsoBottom = 0.55, kLegsBottom = 0.95;
constexpr double kBandHalfWidth = 0.3;
constexpr int64_t kBandSamples = 800;

// Fills hist from the band [x0, x1) x [y0, y1) (doubles, clipped and cut
// here); false when it has no area.
bool Band(const img::RGB& pic, double x0, double y0, double x1, double y1, std::array<float, kColourBins>& hist) {
  const double w = double(pic.w()), h = double(pic.h());
  // Clipped before the cast so that huge values never reach it.
  const int64_t bx0 = int64_t(std::clamp(x0, 0.0, w)), by0 = int64_t(std::clamp(y0, 0.0, h));
  const int64_t bx1 = int64_t(std::clamp(x1, 0.0, w)), by1 = int64_t(std::clamp(y1, 0.0, h));
  if (bx1 <= bx0 || by1 <= by0) return false;
  const int64_t area = (bx1 - bx0) * (by1 - by0);
  int64_t s = 1;
  while (area > kBandSamples * s * s) ++s;
  std::array<int64_t, kColourBins> counts{};
  int64_t n = 0;
  const uint8_t* px = pic.pix().data();
  for (int64_t y = by0; y < by1; y += s) {
    const uint8_t* row = px + (y * pic.w()) * 3;
    for (int64_t x = bx0; x < bx1; x += s) {
      const uint8_t* p = row + x * 3;
      ++counts[size_t(ColourBin(p[0], p[1], p[2]))];
      ++n;
    }
  }
  for (size_t i = 0; i < kColourBins; ++i) hist[i] = float(double(counts[i]) / double(n));
  return true;
}

float Bhattacharyya(const std::array<float, kColourBins>& a, const std::array<float, kColourBins>& b) {
  double s = 0;
  for (size_t i = 0; i < kColourBins; ++i) s += std::sqrt(double(a[i]) * double(b[i]));
  return float(s);
}

}  // namespace

int ColourBin(uint8_t r, uint8_t g, uint8_t b) {
  const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double v = mx / 255.0;
  const double s = mx > 0 ? double(mx - mn) / mx : 0;
  if (mx > 0 && s >= 0.2 && v >= 0.15) {
    const double d = mx - mn;
    double h;
    if (mx == r) {
      h = (g - b) / d;
    } else if (mx == g) {
      h = 2 + (b - r) / d;
    } else {
      h = 4 + (r - g) / d;
    }
    const int hue = std::min(7, int(std::floor(std::fmod(h + 6, 6) / 6 * 8)));
    return 4 + 2 * hue + (s >= 0.5 ? 1 : 0);
  }
  return std::min(3, int(std::floor(4 * v)));
}

std::optional<Signature> SignatureOf(const img::RGB& pic, img::Rect box) {
  const double w = double(box.x1) - double(box.x0), h = double(box.y1) - double(box.y0);
  if (pic.empty() || !(w >= 6) || !(h >= 16) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  const double cx = (double(box.x0) + double(box.x1)) / 2;
  const double x0 = cx - kBandHalfWidth * w, x1 = cx + kBandHalfWidth * w;
  Signature sig;
  const bool torso = Band(pic, x0, box.y0 + kTorsoTop * h, x1, box.y0 + kTorsoBottom * h, sig.torso);
  const bool legs = Band(pic, x0, box.y0 + kTorsoBottom * h, x1, box.y0 + kLegsBottom * h, sig.legs);
  if (!torso && !legs) return std::nullopt;
  return sig;
}

float SignatureSimilarity(const Signature& a, const Signature& b) {
  return (Bhattacharyya(a.torso, b.torso) + Bhattacharyya(a.legs, b.legs)) / 2;
}

bool Overlaps(img::Rect a, img::Rect b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }

const int64_t* TrackTimes::Find(uint64_t track) const {
  for (const auto& e : v) {
    if (e.first == track) return &e.second;
  }
  return nullptr;
}

void TrackTimes::Set(uint64_t track, int64_t at) {
  for (auto& e : v) {
    if (e.first == track) {
      e.second = at;
      return;
    }
  }
  if (v.size() >= kMaxSeenTracks) v.erase(v.begin());
  v.emplace_back(track, at);
}

bool TrackSet::Has(uint64_t track) const { return std::find(v.begin(), v.end(), track) != v.end(); }

void TrackSet::Add(uint64_t track) {
  if (Has(track)) return;
  if (v.size() >= kMaxSeenTracks) v.erase(v.begin());
  v.push_back(track);
}

void TrackSet::Remove(uint64_t track) { std::erase(v, track); }

PickResult Coverage::See(size_t i, int64_t now) {
  const Seen& p = fol_.people[i];
  fol_.search_from.reset();
  fol_.last_box = p.box;
  fol_.last_at = now;
  if (p.track_id != 0) {
    fol_.track = p.track_id;
    fol_.verified = Verified(p.track_id);
  }
  const img::Rect wide = p.box.Expand(kContactMargin);
  bool touched = false;
  for (size_t j = 0; j < fol_.people.size(); ++j) {
    if (j == i) continue;
    const Seen& o = fol_.people[j];
    if (o.track_id != 0) fol_.others.Add(o.track_id);
    if (Overlaps(o.box, wide)) {
      touched = true;
      if (o.track_id != 0) fol_.touched.Set(o.track_id, now);
    }
  }
  // Colours seen while someone overlaps would mix the two people.
  if (!touched && p.sig) {
    if (!fol_.model) {
      fol_.model = *p.sig;
    } else {
      Signature& m = *fol_.model;
      for (size_t b = 0; b < kColourBins; ++b) {
        m.torso[b] = kModelKeep * m.torso[b] + (1 - kModelKeep) * p.sig->torso[b];
        m.legs[b] = kModelKeep * m.legs[b] + (1 - kModelKeep) * p.sig->legs[b];
      }
    }
    ++fol_.frames;
  }
  return {int(i), p.track_id, false};
}

int Coverage::AutoTarget() const {
  const auto& people = fol_.people;
  if (!cfg_.person_id.empty()) {
    int found = -1, n = 0;
    for (size_t i = 0; i < people.size(); ++i) {
      if (people[i].track_id != 0 && people[i].person_id == cfg_.person_id) {
        found = int(i);
        ++n;
      }
    }
    if (n == 1) return found;
    if (n > 1) return -1;
  }
  int best = -1;
  for (size_t i = 0; i < people.size(); ++i) {
    if (best < 0 || people[i].box.H() > people[size_t(best)].box.H()) best = int(i);
  }
  if (best < 0) return -1;
  const Seen& b = people[size_t(best)];
  for (size_t i = 0; i < people.size(); ++i) {
    if (int(i) != best && people[i].box.H() >= kRivalShare * b.box.H()) return -1;
  }
  if (b.track_id == 0 || fol_.refused.Has(b.track_id)) return -1;
  if (!b.person_id.empty()) {
    if (!cfg_.person_id.empty() && b.person_id != cfg_.person_id) return -1;
    if (cfg_.person_id.empty() && cfg_.profile.empty()) return -1;
  }
  return best;
}

bool Coverage::Swapped(size_t i, int64_t now) {
  const Seen& p = fol_.people[i];
  bool recent = false;
  for (const auto& [track, at] : fol_.touched.v) recent = recent || now - at <= kContactMs;
  if (!p.sig || !fol_.model || fol_.frames <= kModelFrames || !recent) {
    fol_.drift = 0;
    return false;
  }
  if (SignatureSimilarity(*p.sig, *fol_.model) >= kSameColours) {
    fol_.drift = 0;
    return false;
  }
  // While someone still overlaps, the colours are mixed: wait.
  const img::Rect wide = p.box.Expand(kContactMargin);
  for (size_t j = 0; j < fol_.people.size(); ++j) {
    if (j != i && Overlaps(fol_.people[j].box, wide)) return false;
  }
  if (++fol_.drift < kSwapFrames) return false;
  fol_.drift = 0;
  for (const auto& [track, at] : fol_.touched.v) {
    if (now - at <= kContactMs) fol_.others.Remove(track);
  }
  fol_.others.Add(fol_.track);
  fol_.track = 0;
  ++fol_.refound.swap;
  return true;
}

PickResult Coverage::Pick(const std::vector<Seen>& seen, int64_t now) {
  fol_.people = seen;
  auto& last = fol_.seen;
  std::erase_if(last, [&](const auto& e) { return now - e.second > kLostMs || e.second > now; });
  for (const Seen& p : seen) {
    auto it = std::find_if(last.begin(), last.end(), [&](const auto& e) { return e.first == p.track_id; });
    if (it != last.end()) {
      it->second = now;
    } else if (last.size() < kMaxSeenTracks) {
      last.emplace_back(p.track_id, now);
    }
  }
  if (!Running() || seen.empty()) {
    fol_.search_from.reset();
    return {};
  }
  if (fol_.active) {
    if (fol_.track != 0) {
      for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].track_id != fol_.track) continue;
        if (Swapped(i, now)) break;
        if (fol_.drift <= 0) return See(i, now);
        // A suspected swap skips the frame.
        if (!fol_.search_from) fol_.search_from = now;
        return {};
      }
    }
    return Refind(now);
  }
  const int i = AutoTarget();
  if (i < 0) return {};
  fol_.active = true;
  fol_.track = seen[size_t(i)].track_id;
  fol_.chosen = false;
  return See(size_t(i), now);
}

PickResult Coverage::Adopt(size_t j, bool verify, int& way, int64_t now) {
  const uint64_t track = fol_.people[j].track_id;
  if (verify && (fol_.verified || Verified(fol_.track))) Verify(track);
  fol_.track = track;
  ++way;
  return See(j, now);
}

PickResult Coverage::Refind(int64_t now) {
  if (!fol_.search_from) fol_.search_from = now;
  const int64_t dt = now - fol_.last_at;
  struct Candidate {
    size_t i = 0;
    float sim = 0;
    bool plausible = false;
  };
  std::vector<Candidate> cands;
  int recognised = -1, n = 0;
  const float last_h = std::max(fol_.last_box.H(), 1e-6f);
  for (size_t j = 0; j < fol_.people.size(); ++j) {
    const Seen& p = fol_.people[j];
    if (p.track_id == 0) {
      if (dt <= kUntrackedMs && fol_.last_box.H() > 0 && p.box.IoU(fol_.last_box) >= kUntrackedIoU) return See(j, now);
      continue;
    }
    if (fol_.others.Has(p.track_id) || fol_.refused.Has(p.track_id)) continue;
    if (!p.person_id.empty() && p.person_id != cfg_.person_id) continue;
    if (!cfg_.person_id.empty() && p.person_id == cfg_.person_id) {
      recognised = int(j);
      ++n;
    }
    Candidate c;
    c.i = j;
    c.sim = p.sig && fol_.model ? SignatureSimilarity(*p.sig, *fol_.model) : 0;
    const float ratio = p.box.H() / last_h;
    c.plausible = dt <= kPlausibleMs && ratio >= kMinHeightRatio && ratio <= kMaxHeightRatio &&
                  Motion(fol_.last_box, p.box) <= kMotionBase + kMotionPerSecond * float(dt) / 1000;
    cands.push_back(c);
  }
  if (n == 1) return Adopt(size_t(recognised), true, fol_.refound.recognised, now);
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.sim > b.sim; });
  if (fol_.frames > 0 && !cands.empty()) {
    const Candidate& best = cands[0];
    const float second = cands.size() > 1 ? cands[1].sim : 0;
    if (best.sim >= kAppearanceMin && best.sim - second >= kAppearanceLead &&
        (best.plausible || fol_.people.size() == 1)) {
      return Adopt(best.i, best.plausible, fol_.refound.appearance, now);
    }
  }
  if (!cands.empty() && !FaceRef().empty()) {
    // The candidate not checked for the longest time goes first.
    auto probed = [&](const Candidate& c) {
      const int64_t* at = fol_.probed.Find(fol_.people[c.i].track_id);
      return at ? *at : INT64_MIN;
    };
    std::stable_sort(cands.begin(), cands.end(),
                     [&](const Candidate& a, const Candidate& b) { return probed(a) < probed(b); });
    const Seen& p = fol_.people[cands[0].i];
    fol_.probed.Set(p.track_id, now);
    return {int(cands[0].i), p.track_id, true};
  }
  return {};
}

std::vector<const std::vector<float>*> Coverage::FaceRef() const {
  if (FaceMean()) return {&mean_};
  for (size_t i = 0; i < kSteps.size(); ++i) {
    if (kSteps[i].type != "face") continue;
    for (const Cand& c : st_.buckets[i]) {
      if (!c.emb.empty()) return {&c.emb};
    }
  }
  std::vector<const std::vector<float>*> out;
  if (!st_.trusted) {
    for (const auto& p : cfg_.profile) out.push_back(&p);
  }
  return out;
}

TargetChange Coverage::SetTarget(uint64_t track, int64_t now) {
  if (now > st_.now) st_.now = now;
  if (track == 0) return {};
  auto it = std::find_if(fol_.seen.begin(), fol_.seen.end(), [&](const auto& e) { return e.first == track; });
  if (it == fol_.seen.end() || now - it->second > kLostMs) return {};
  TargetChange r{false, true};
  if (fol_.active) {
    if (track == fol_.track) {
      fol_.chosen = true;
      return r;
    }
    if (fol_.track != 0 && !fol_.search_from && now - fol_.last_at <= kLostMs) {
      r.restarted = !Captures().empty();
      Reset(now);
      fol_.others.Add(fol_.track);
      fol_.verified = false;
    }
  }
  fol_.others.Remove(track);
  fol_.refused.Remove(track);
  fol_.active = fol_.chosen = true;
  fol_.track = track;
  fol_.drift = 0;
  fol_.model.reset();
  fol_.frames = 0;
  fol_.search_from.reset();
  fol_.last_at = now;
  for (const Seen& p : fol_.people) {
    if (p.track_id != track) continue;
    fol_.last_box = p.box;
    if (p.sig) {
      fol_.model = *p.sig;
      fol_.frames = 1;
    }
    break;
  }
  return r;
}

bool Coverage::Target(const FrameObs& obs, std::string_view& why) {
  if (obs.probe) {
    why = Probe(obs);
    return false;
  }
  if (!obs.target) {
    why = LostReason(obs);
    return false;
  }
  if (obs.track_id != 0 && obs.track_id != fol_.track) return false;
  return true;
}

std::string_view Coverage::Probe(const FrameObs& obs) {
  const auto& face = obs.face;
  if (obs.track_id == 0 || !face || !(face->eye_distance >= kProbeEyePx) || !face->embed) return LostReason(obs);
  std::vector<float> emb;
  try {
    emb = face->embed();
  } catch (const std::exception&) {
    return LostReason(obs);
  }
  const auto refs = FaceRef();
  // Without a reference there is nothing to refuse the face by.
  if (emb.empty() || refs.empty()) return LostReason(obs);
  float best = -1;
  for (const auto* r : refs) best = std::max(best, Similarity(emb, *r));
  if (best >= cfg_.face_match) {
    for (size_t j = 0; j < fol_.people.size(); ++j) {
      if (fol_.people[j].track_id != obs.track_id) continue;
      Verify(obs.track_id);
      Adopt(j, true, fol_.refound.face, st_.now);
      return {};
    }
  } else if (best < cfg_.outlier_min) {
    fol_.refused.Add(obs.track_id);
  }
  return LostReason(obs);
}

std::string_view Coverage::LostReason(const FrameObs& obs) const {
  const bool nobody = obs.seen ? obs.seen->empty() : obs.persons == 0;
  if (nobody) return hint::kNoPerson;
  if (!fol_.active) return hint::kChoosePerson;
  if (fol_.search_from && st_.now - *fol_.search_from >= kLostMs) return hint::kTargetLost;
  return hint::kFindingPerson;
}

std::string_view Coverage::TargetState(int64_t now) const {
  if (!fol_.active) return {};
  if (fol_.search_from) return now - *fol_.search_from >= kLostMs ? "lost" : "searching";
  return fol_.chosen ? "chosen" : "auto";
}

void Coverage::PeopleInView(const FrameObs& obs, const std::vector<Seen>* list) {
  auto& out = status_.people;
  if (list == nullptr) {
    out.clear();
    return;
  }
  const auto& seen = *list;
  out.resize(seen.size());
  const bool following = fol_.active && !fol_.search_from;
  const bool confirmed = obs.target && !obs.probe && obs.persons > 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    PersonInView& p = out[i];
    p.track_id = seen[i].track_id;
    p.box = SkelBox(seen[i].box);
    p.person_id.assign(seen[i].person_id);
    p.target = following &&
               ((seen[i].track_id != 0 && seen[i].track_id == fol_.track) || (confirmed && seen[i].det == obs.det));
  }
}

}  // namespace tavrel::guided
