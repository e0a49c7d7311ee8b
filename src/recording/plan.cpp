#include "recording/plan.h"

#include <sys/stat.h>

#include <cmath>

#include "base/log.h"
#include "recording/limits.h"
#include "recording/manager.h"
#include "recording/walk.h"
#include "store/recording.h"

namespace tavrel::recording {
namespace {

constexpr int64_t kMinCoveredMs = 300'000;  // a quality counts after 5 minutes

bool IsDateName(std::string_view name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::vector<std::filesystem::path> Subfolders(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  struct stat root;
  if (::lstat(dir.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return out;  // never through a link
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(it->path());
  }
  return out;
}

}  // namespace

double CutToTenth(double x) { return std::trunc(x * 10) / 10; }

RingDays CameraDays(const std::string& mode, const Rate& rate, int64_t retention_days, int64_t share) {
  RingDays d;
  if (rate.measured) {
    d.bytes_per_day = rate.bytes_per_day;
    d.ring_days_estimated = rate.bytes_per_day == 0
                                ? 0
                                : CutToTenth(static_cast<double>(std::max<int64_t>(share, 0)) / rate.bytes_per_day);
  }
  if (mode == "off") {
    d.limited_by = "off";
  } else if (mode != "continuous") {
    d.ring_days_effective = kEventsModeDays;
    d.limited_by = "events_mode";
  } else if (rate.measured) {
    const double days = static_cast<double>(retention_days);
    d.ring_days_effective = std::min(days, *d.ring_days_estimated);
    d.limited_by = days > *d.ring_days_estimated ? "space" : "days";
  } else {
    d.limited_by = "measuring";
  }
  return d;
}

std::set<std::string, std::less<>> Manager::RingCameras(const std::map<std::string, int64_t>& usage) const {
  std::set<std::string, std::less<>> cameras;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, ring] : rings_) cameras.insert(key.substr(0, key.find('|')));
  }
  if (cameras.empty()) {
    for (const auto& [did, bytes] : usage) cameras.insert(did);
  }
  return cameras;
}

Plan Manager::PlanRing(int64_t ring_bytes, const std::map<std::string, int64_t>& usage) const {
  const auto cameras = RingCameras(usage);
  Plan plan;
  plan.default_share = ring_bytes / std::max<int64_t>(1, static_cast<int64_t>(cameras.size()));
  for (const std::string& did : cameras) {
    plan.shares[did] = plan.default_share;
    try {
      if (store::GetRecordingSettings(*cfg_.store, did).mode == "continuous") plan.continuous.insert(did);
    } catch (const std::exception&) {
    }
  }
  for (const auto& [did, bytes] : usage) {
    if (!plan.continuous.contains(did)) plan.others += bytes;
  }
  if (!plan.continuous.empty()) {
    const int64_t alt = (ring_bytes - plan.others) / static_cast<int64_t>(plan.continuous.size());
    if (alt > plan.default_share) {
      for (const std::string& did : plan.continuous) plan.shares[did] = alt;
    }
  }
  return plan;
}

Rate Manager::BytesPerDay(std::string_view did) const {
  std::map<std::string, store::RecordedBytes> since;
  try {
    since = store::SegmentBytesSince(*cfg_.store, did, cfg_.clock->NowMs() - kDayMs);
  } catch (const std::exception&) {
    return {};
  }
  double sum = 0;
  bool any = false;
  for (const auto& [quality, r] : since) {
    if (r.recorded_ms < kMinCoveredMs) continue;
    sum += static_cast<double>(r.bytes) * kDayMs / static_cast<double>(r.recorded_ms);
    any = true;
  }
  return {ClampBytes(sum), any && sum > 0};
}

int64_t Manager::ClipsPerDay() const {
  const int64_t now = cfg_.clock->NowMs();
  store::ClipBytesTotal total;
  try {
    total = store::ClipBytesSince(*cfg_.store, now - 7 * kDayMs);
  } catch (const std::exception&) {
    return 0;
  }
  if (total.bytes <= 0) return 0;
  const int64_t span = std::max(now - total.oldest_created_ms, kDayMs);
  return ClampBytes(static_cast<double>(total.bytes) * kDayMs / static_cast<double>(span));
}

void Manager::WarnFit(const recording::Limits& limits, const Plan& plan) {
  for (const std::string& did : plan.continuous) {
    const Rate rate = BytesPerDay(did);
    auto it = plan.shares.find(did);
    const int64_t share = it != plan.shares.end() ? it->second : plan.default_share;
    const std::string key =
        std::to_string(limits.retention_days) + "|" + std::to_string(share) + "|" + (rate.measured ? "true" : "false");
    {
      std::lock_guard lock(mu_);
      std::string& last = fit_keys_[did];
      if (last == key) continue;
      last = key;
    }
    if (!rate.measured) continue;
    const double holds = *CameraDays("continuous", rate, limits.retention_days, share).ring_days_estimated;
    if (holds < static_cast<double>(limits.retention_days)) {
      log::Warn("continuous recording cannot keep its days: its part of the ring fills first",
                {{"did", did}, {"retention_days", limits.retention_days}, {"holds_days", holds}, {"share_bytes", share},
                 {"bytes_per_day", rate.bytes_per_day}});
    }
  }
}

AutoRing Manager::AutoRingBytes(int64_t days) {
  const recording::Limits limits = Limits();
  const std::map<std::string, int64_t> usage = store::RingUsage(*cfg_.store);
  const Plan plan = PlanRing(limits.ring_bytes, usage);
  int64_t rate = 0;
  bool measured = false;
  for (const std::string& did : plan.continuous) {
    const Rate r = BytesPerDay(did);
    if (r.measured) {
      measured = true;
      rate = std::max(rate, r.bytes_per_day);
    }
  }
  if (!measured) throw Error(kErrRateUnknown);
  const double k = static_cast<double>(plan.continuous.size());
  auto whole_gib_up = [](int64_t v) { return v >= INT64_MAX - kGiB ? INT64_MAX / kGiB * kGiB : (v + kGiB - 1) / kGiB * kGiB; };
  const int64_t grown = ClampBytes(static_cast<double>(rate) * k * static_cast<double>(days) * 1.1);
  int64_t want = std::max(whole_gib_up(plan.others > INT64_MAX - grown ? INT64_MAX : plan.others + grown), kGiB);
  AutoRing out;
  const int64_t free = cfg_.free_bytes();
  if (free >= 0) {
    int64_t ring = 0;
    for (const auto& [did, bytes] : usage) ring += bytes;
    const int64_t clips = store::ClipUsage(*cfg_.store).unpinned_bytes;
    int64_t expected = clips;
    if (const int64_t cpd = ClipsPerDay(); cpd > 0) {
      expected = std::max(clips, std::min(ClampBytes(static_cast<double>(cpd) * limits.event_retention_days),
                                          limits.events_bytes));
    }
    const int64_t room = free + ring + clips - expected;
    out.capped = want > room - kDiskFloorBytes;
    if (out.capped) want = std::max((room - kDiskFloorBytes) / kGiB * kGiB, kGiB);
    out.free_after = room - want;
  }
  out.ring_bytes = want;
  const double per_camera = static_cast<double>(std::max<int64_t>(want - plan.others, 0)) / k;
  out.days = std::min(static_cast<double>(days), rate == 0 ? 0.0 : CutToTenth(per_camera / static_cast<double>(rate)));
  return out;
}

void Manager::PruneFolders() {
  for (const auto& camera : Subfolders(cfg_.data_dir / "Recordings")) {
    for (const auto& day : Subfolders(camera)) RemoveIfEmpty(day);
    RemoveIfEmpty(camera);
  }
  for (const auto& day : Subfolders(cfg_.data_dir / "Events")) {
    if (IsDateName(day.filename().string())) RemoveIfEmpty(day);
  }
}

}  // namespace tavrel::recording
