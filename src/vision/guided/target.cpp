// The follower's core: picking a lone person or the user's choice, keeping
// the track while it is in view, re-finding an untracked box where the
// person was and a recognised person, and the words of the status.
#include "vision/guided/target.h"

#include <algorithm>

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

}  // namespace

void Coverage::See(size_t i, int64_t now) {
  const Seen& p = fol_.people[i];
  fol_.search_from.reset();
  fol_.last_box = p.box;
  fol_.last_at = now;
  if (p.track_id != 0) {
    fol_.track = p.track_id;
    fol_.verified = Verified(p.track_id);
  }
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
  if (b.track_id == 0) return -1;
  if (!b.person_id.empty()) {
    if (!cfg_.person_id.empty() && b.person_id != cfg_.person_id) return -1;
    if (cfg_.person_id.empty() && cfg_.profile.empty()) return -1;
  }
  return best;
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
        if (seen[i].track_id == fol_.track) {
          See(i, now);
          return {int(i), seen[i].track_id, false};
        }
      }
    }
    return Refind(now);
  }
  const int i = AutoTarget();
  if (i < 0) return {};
  fol_.active = true;
  fol_.track = seen[size_t(i)].track_id;
  fol_.chosen = false;
  See(size_t(i), now);
  return {i, fol_.track, false};
}

PickResult Coverage::Refind(int64_t now) {
  if (!fol_.search_from) fol_.search_from = now;
  const int64_t dt = now - fol_.last_at;
  int recognised = -1, n = 0;
  for (size_t j = 0; j < fol_.people.size(); ++j) {
    const Seen& p = fol_.people[j];
    if (p.track_id == 0) {
      if (dt <= kUntrackedMs && fol_.last_box.H() > 0 && p.box.IoU(fol_.last_box) >= kUntrackedIoU) {
        See(j, now);
        return {int(j), 0, false};
      }
      continue;
    }
    if (!cfg_.person_id.empty() && p.person_id == cfg_.person_id) {
      recognised = int(j);
      ++n;
    }
  }
  if (n == 1) {
    const Seen& p = fol_.people[size_t(recognised)];
    if (fol_.verified || Verified(fol_.track)) Verify(p.track_id);
    fol_.track = p.track_id;
    ++fol_.refound.recognised;
    See(size_t(recognised), now);
    return {recognised, p.track_id, false};
  }
  return {};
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
      fol_.verified = false;
    }
  }
  fol_.active = fol_.chosen = true;
  fol_.track = track;
  fol_.search_from.reset();
  fol_.last_at = now;
  for (const Seen& p : fol_.people) {
    if (p.track_id == track) fol_.last_box = p.box;
  }
  return r;
}

bool Coverage::Target(const FrameObs& obs, std::string_view& why) {
  if (obs.probe || !obs.target) {
    why = LostReason(obs);
    return false;
  }
  if (obs.track_id != 0 && obs.track_id != fol_.track) return false;
  return true;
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
