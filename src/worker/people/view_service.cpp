#include "worker/people/view_service.h"

#include <algorithm>
#include <array>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/round.h"
#include "store/training.h"
#include "vision/gallery/store.h"
#include "vision/view/prior_json.h"

namespace tavrel::worker {

namespace {

constexpr std::array<const char*, 3> kClasses = {"level", "high", "steep"};

bool PersonClass(const std::string& view) {
  return view == "level" || view == "high" || view == "steep" || view == "unknown";
}

std::map<std::string, view::Prior, std::less<>> LoadPriors(store::Store& s) {
  std::map<std::string, view::Prior, std::less<>> out;
  std::map<std::string, std::string> rows;
  try {
    rows = store::ViewPriors(s);
  } catch (const std::exception& e) {
    log::Warn("camera views not read", {{"kind", KindOf(e)}});
    return out;
  }
  for (const auto& [did, text] : rows) {
    try {
      out.emplace(did, view::ReadPrior(text));
    } catch (const std::exception& e) {
      // The camera starts afresh; its row is replaced at its next flush.
      log::Warn("camera view not read", {{"did", did}, {"kind", KindOf(e)}});
    }
  }
  return out;
}

}  // namespace

ViewService::ViewService(ViewServiceOptions options)
    : o_(std::move(options)), priors_(LoadPriors(*o_.store)), saved_ms_(o_.clock->NowMs()) {}

ViewReading ViewService::Observe(std::string_view did, const view::Estimate& e, bool learn, float px, float py) {
  const int64_t now = o_.clock->NowMs();
  ViewReading out;
  Encoded taken;
  uint64_t flush = 0;
  {
    std::lock_guard lock(mu_);
    auto it = priors_.find(did);
    if (it == priors_.end()) it = priors_.emplace(std::string(did), view::Prior{}).first;
    view::Prior& prior = it->second;
    if (const view::Scene scene = prior.Scene(now, px, py); scene.found) {
      out.scene = std::max(scene.deg, kSceneFloorDeg);
    }
    if (const view::Refined r = prior.Refine(px, py, e, now); r.found) {
      out.elev = r.deg;
      out.view = view::Bucket(r.deg);
    }
    if (learn && e.valid && e.legs && e.upright) {
      prior.Add(px, py, e, now);
      dirty_.insert(it->first);
      if (now - saved_ms_ >= kViewFlushEveryMs || now < saved_ms_) {
        taken = TakeDirtyLocked(now);
        flush = flushes_;
      }
    }
  }
  if (!taken.empty()) Write(flush, taken, now);
  return out;
}

std::vector<xcam::Sample> ViewService::Label(std::string_view did, std::vector<xcam::Sample> samples, bool learn) {
  for (auto& s : samples) {
    if (!s.view.empty() || (s.px == 0 && s.py == 0 && !s.read.valid)) continue;
    const ViewReading r = Observe(did, s.read, learn, s.px, s.py);
    s.view = r.view;
    s.elev = r.elev;
    s.scene = r.scene;
  }
  return samples;
}

void ViewService::Flush() {
  const int64_t now = o_.clock->NowMs();
  Encoded taken;
  uint64_t flush = 0;
  {
    std::lock_guard lock(mu_);
    taken = TakeDirtyLocked(now);
    flush = flushes_;
  }
  Write(flush, taken, now);
}

ViewService::Encoded ViewService::TakeDirtyLocked(int64_t now_ms) {
  Encoded out;
  for (const auto& did : dirty_) {
    try {
      out.emplace_back(did, view::WritePrior(priors_.at(did)));
    } catch (const std::exception& e) {
      log::Warn("camera view not stored", {{"did", did}, {"kind", KindOf(e)}});
    }
  }
  dirty_.clear();
  saved_ms_ = now_ms;
  ++flushes_;
  return out;
}

void ViewService::Write(uint64_t flush, const Encoded& priors, int64_t now_ms) {
  std::lock_guard lock(write_mu_);
  for (const auto& [did, text] : priors) {
    // A later flush that got here first holds the newer prior.
    uint64_t& last = written_[did];
    if (last > flush) continue;
    try {
      if (o_.put) {
        o_.put(did, text, now_ms);
      } else {
        store::PutViewPrior(*o_.store, did, text, now_ms);
      }
      last = flush;
    } catch (const std::exception& e) {
      log::Warn("camera view not stored", {{"did", did}, {"kind", KindOf(e)}});
    }
  }
}

std::map<std::string, double> ViewService::Seen() {
  const int64_t now = o_.clock->NowMs();
  std::map<std::string, double> sums;
  {
    std::lock_guard lock(mu_);
    for (const auto& [did, prior] : priors_) {
      for (const auto& [cls, w] : prior.Seen(now)) sums[cls] += w;
    }
  }
  double total = 0;
  for (const auto& [cls, w] : sums) total += w;
  std::map<std::string, double> out;
  if (total <= 0) return out;
  for (const auto& [cls, w] : sums) out[cls] = w / total;
  return out;
}

json::Json ViewService::Status() {
  const int64_t now = o_.clock->NowMs();
  json::Json rows = json::Json::array();
  std::lock_guard lock(mu_);
  for (const auto& [did, prior] : priors_) {
    const double weight = prior.Weight(now);
    if (!(weight > 0)) continue;
    json::Json views = json::Json::object();
    for (const auto& [cls, w] : prior.Seen(now)) views[cls] = base::RoundTo(w / weight, 100);
    rows.push_back({{"did", did}, {"frames", base::RoundTo(weight, 100)}, {"views", std::move(views)}});
  }
  return rows;
}

json::Json ViewService::ViewsStatus() {
  json::Json home = json::Json::object();
  for (const auto& [cls, share] : Seen()) home[cls] = base::RoundTo(share, 100);
  return {{"home", std::move(home)}, {"cameras", Status()}};
}

PersonViewCounts ViewService::PersonViews(const std::vector<gallery::Sample>& samples) {
  PersonViewCounts out;
  out.counts = {{"level", 0}, {"high", 0}, {"steep", 0}, {"unknown", 0}};
  for (const auto& s : samples) {
    if ((s.type != "body" && s.type != "skeleton") || s.status == "rejected") continue;
    const bool named = s.guided && PersonClass(s.guided->view);
    ++out.counts[named ? s.guided->view : "unknown"];
  }
  const auto home = Seen();
  for (const char* cls : kClasses) {
    const auto it = home.find(cls);
    if (it != home.end() && it->second >= kSeenAtHomeShare && out.counts[cls] == 0) out.missing.emplace_back(cls);
  }
  return out;
}

json::Json ViewService::WithViews(const std::string& person_id, const json::Json& person) {
  if (!person.is_object()) return person;
  std::vector<gallery::Sample> samples;
  try {
    const auto g = o_.gallery ? o_.gallery() : nullptr;
    if (!g) return person;
    samples = g->ListSamples(person_id);
  } catch (const std::exception&) {
    return person;
  }
  const PersonViewCounts pv = PersonViews(samples);
  json::Json out = person;
  const json::Json views(pv.counts), missing(pv.missing);
  out["views"] = views;
  out["missing_views"] = missing;
  auto coverage = out.find("coverage");
  if (coverage == out.end() || coverage->is_null() || coverage->is_object()) {
    json::Json c = coverage == out.end() || coverage->is_null() ? json::Json::object() : *coverage;
    c["views"] = views;
    c["missing_views"] = missing;
    out["coverage"] = std::move(c);
  }
  return out;
}

}  // namespace tavrel::worker
