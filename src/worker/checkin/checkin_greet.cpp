#include "worker/checkin/checkin_greet.h"

#include "actions/executor.h"
#include "checkin/point.h"
#include "store/events.h"

namespace tavrel::worker {

size_t CheckinGreeter::Remembered() {
  std::lock_guard lock(mu_);
  return last_.size();
}

bool CheckinGreeter::Take(const std::string& person_key, int64_t cooldown_ms, int64_t now_ms) {
  std::lock_guard lock(mu_);
  const auto it = last_.find(person_key);
  if (it != last_.end() && now_ms - it->second < cooldown_ms) return false;
  last_[person_key] = now_ms;
  std::erase_if(last_, [&](const auto& kv) { return now_ms - kv.second > kGreetForgetMs; });
  return true;
}

void CheckinGreeter::Greet(const FinalCheckin& f) {
  const store::Checkin& c = f.c;
  if (!f.p.greet || !f.p.greet->enabled) return;
  const checkin::Greet& g = *f.p.greet;
  // Only what a camera saw just now: manual, confirmed, provisional and
  // late-written check-ins stay silent.
  if (!g.Takes(c.kind) || c.person_id.empty() || c.source != "auto" || c.provisional) return;
  const int64_t now = o_.clock->NowMs();
  if (c.at_ms < now - kGreetFreshMs) return;
  const std::string& key = c.person_key.empty() ? c.person_id : c.person_key;
  if (!Take(key, g.CooldownMs(), now)) return;

  FinalCheckin seen = f;
  if (c.did.empty() && !c.event_id.empty()) {
    try {
      seen.c.did = store::GetEvent(*o_.store, c.event_id).did;
    } catch (const std::exception&) {
      // No event row: the point's camera stays.
    }
  }
  rules::Occurrence occ = o_.occurrence ? o_.occurrence(seen) : rules::Occurrence{};
  rules::Action a;
  a.kind = "speaker";
  a.mode = "speak";
  a.lang = g.lang.empty() ? (o_.audio_lang ? o_.audio_lang() : "en") : g.lang;
  // The name goes in through the template only, so the executor's speech
  // escaping applies to it.
  a.text = g.text.empty() ? std::string(checkin::DefaultGreeting(a.lang)) : g.text;
  a.output = g.output;
  a.volume = g.volume;
  actions::Run run;
  run.source = "checkin";
  run.rule_id = f.p.id;
  run.trigger = "checkin";
  run.run_id = c.id;
  run.occ = std::move(occ);
  run.vars = {{"event", "checkin"}};
  if (!o_.start || !o_.executor) return;
  o_.start([this, run = std::move(run), a](std::stop_token stop) {
    const auto ctx = base::Deadline::In(kCheckinRunLimit, std::move(stop), *o_.clock);
    o_.executor().RunAll(ctx, run, {a});
  });
}

}  // namespace tavrel::worker
