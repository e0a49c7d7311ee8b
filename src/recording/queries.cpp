// What the app shows of recorded video: the timeline of a window, the days
// of a month, the storage report and the clip state of an event. Read from
// the store; the manager's lock only for running rings and holds.
#include <date/date.h>

#include "base/json.h"
#include "recording/manager.h"
#include "recording/names.h"
#include "store/events.h"
#include "store/review.h"

namespace tavrel::recording {
namespace {

using json::OrderedJson;

// Gaps up to this long do not split a recorded range (segments are cut at
// keyframes, so neighbours rarely touch exactly).
constexpr int64_t kRangeGapMs = 1500;
// Events that began up to six hours before a window may still run into it.
constexpr int64_t kLookBackMs = 21'600'000;
constexpr int64_t kTimelineEvents = 1000;
constexpr int64_t kMonthEvents = 100'000;
constexpr int64_t kSystemEventsRead = 200;
constexpr size_t kSystemEventsShown = 20;

OrderedJson Array() { return OrderedJson::array(); }

template <class T>
OrderedJson OrNull(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

bool Shown(const store::SystemEvent& e) {
  return (e.kind.starts_with("storage.") && e.kind != "storage.ring_pruned") || e.kind == "clock.adjusted";
}

}  // namespace

OrderedJson Manager::Timeline(std::string_view did, int64_t from_ms, int64_t to_ms) {
  OrderedJson out;
  out["timezone"] = cfg_.location.Name();
  std::vector<store::SegmentSpan> ranges;
  std::map<std::string, size_t> latest;  // quality -> index of its latest range
  for (store::SegmentSpan& s : store::SegmentSpans(*cfg_.store, did, from_ms, to_ms)) {
    auto it = latest.find(s.quality);
    if (it != latest.end() && s.start_ms - ranges[it->second].end_ms <= kRangeGapMs) {
      ranges[it->second].end_ms = std::max(ranges[it->second].end_ms, s.end_ms);
      continue;
    }
    latest[s.quality] = ranges.size();
    ranges.push_back(std::move(s));
  }
  OrderedJson range_list = Array();
  for (const store::SegmentSpan& r : ranges) {
    range_list.push_back({{"start_ms", std::max(r.start_ms, from_ms)}, {"end_ms", std::min(r.end_ms, to_ms)}, {"quality", r.quality}});
  }
  out["ranges"] = std::move(range_list);

  OrderedJson highlights = Array();
  std::vector<store::Review> shown = store::ListReview(*cfg_.store, {.cameras = {std::string(did)},
                                                                     .from_ms = std::max<int64_t>(0, from_ms - kLookBackMs),
                                                                     .to_ms = to_ms,
                                                                     .limit = kTimelineEvents});
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    const int64_t end = std::max(it->end_ms, it->event.end_ms);
    if (end < from_ms) continue;
    highlights.push_back({{"event_id", it->event.id},
                          {"kind", it->kind},
                          {"start_ms", it->event.start_ms},
                          {"end_ms", end},
                          {"label_key", LabelKey(it->kind)},
                          {"thumb", "/v1/events/" + it->event.id + "/snapshot"},
                          {"merged_count", std::max<int64_t>(1, it->merged_count)}});
  }
  out["highlights"] = std::move(highlights);

  OrderedJson motion = Array();
  for (const store::MotionSpan& m : MotionSpans(did, from_ms, to_ms)) {
    motion.push_back({{"start_ms", m.start_ms}, {"end_ms", m.end_ms}});
  }
  out["motion"] = std::move(motion);
  return out;
}

OrderedJson Manager::Days(std::string_view did, int year, int month) {
  using namespace date;
  const auto first_day = sys_days(date::year{year} / date::month(static_cast<unsigned>(month)) / 1);
  const auto next_day = sys_days((date::year{year} / date::month(static_cast<unsigned>(month)) / 1) + months{1});
  const int64_t first = first_day.time_since_epoch().count(), next = next_day.time_since_epoch().count();
  const int64_t from_ms = cfg_.location.Instant(first, 0), to_ms = cfg_.location.Instant(next, 0) - 1;
  const std::vector<store::SegmentSpan> segs = store::SegmentSpans(*cfg_.store, did, from_ms, to_ms);
  const std::vector<store::Review> shown = store::ListReview(
      *cfg_.store, {.cameras = {std::string(did)}, .from_ms = from_ms, .to_ms = to_ms, .limit = kMonthEvents});
  OrderedJson out = Array();
  for (int64_t day = first; day < next; ++day) {
    // A day runs midnight to midnight, 23 or 25 hours across a shift.
    const int64_t start = cfg_.location.Instant(day, 0), end = cfg_.location.Instant(day + 1, 0);
    const bool video =
        std::any_of(segs.begin(), segs.end(), [&](const store::SegmentSpan& s) { return s.end_ms > start && s.start_ms < end; });
    const auto events = std::count_if(shown.begin(), shown.end(), [&](const store::Review& r) {
      return r.event.start_ms >= start && r.event.start_ms < end;
    });
    out.push_back({{"date", DateOf(day)}, {"video", video}, {"events", events}});
  }
  return out;
}

OrderedJson Manager::Storage(const std::vector<std::string>& dids) {
  const recording::Limits limits = Limits();
  const std::map<std::string, int64_t> usage = store::RingUsage(*cfg_.store);
  int64_t ring_used = 0;
  for (const auto& [did, bytes] : usage) ring_used += bytes;
  const store::ClipUsageTotals clips = store::ClipUsage(*cfg_.store);
  OrderedJson out;
  out["retention_days"] = limits.retention_days;
  out["event_retention_days"] = limits.event_retention_days;
  out["ring_bytes"] = limits.ring_bytes;
  out["events_bytes"] = limits.events_bytes;
  out["pinned_bytes_limit"] = limits.pinned_bytes_limit;
  out["ring_used_bytes"] = ring_used;
  out["events_used_bytes"] = clips.unpinned_bytes;
  out["pinned_used_bytes"] = clips.pinned_bytes;
  out["pinned_near_limit"] = clips.pinned_bytes * 10 >= limits.pinned_bytes_limit * 9;
  const int64_t free = cfg_.free_bytes();
  out["free_bytes"] = free >= 0 ? OrderedJson(free) : OrderedJson(nullptr);
  out["free_floor_bytes"] = kDiskFloorBytes;
  out["estimated_ring_days"] = nullptr;

  std::set<std::string, std::less<>> recording;
  for (const std::string& key : Recording()) recording.insert(key.substr(0, key.size() - 3));
  const Plan plan = PlanRing(limits.ring_bytes, usage);
  OrderedJson per_camera = Array();
  std::optional<double> estimated;
  for (const std::string& did : dids) {
    const store::RecordingSettings s = store::GetRecordingSettings(*cfg_.store, did);
    const bool on = recording.contains(did);
    auto share_it = plan.shares.find(did);
    const int64_t share = share_it != plan.shares.end() ? share_it->second : plan.default_share;
    auto used_it = usage.find(did);
    const RingDays days = CameraDays(s.mode, BytesPerDay(did), limits.retention_days, share);
    per_camera.push_back({{"did", did},
                          {"mode", s.mode},
                          {"continuous_quality", s.continuous_quality},
                          {"audio", s.audio},
                          {"bytes_per_day", OrNull(days.bytes_per_day)},
                          {"ring_bytes", on || s.mode == "continuous" ? share : 0},
                          {"ring_used_bytes", used_it != usage.end() ? used_it->second : 0},
                          {"recording", on},
                          {"ring_days_estimated", OrNull(days.ring_days_estimated)},
                          {"ring_days_effective", OrNull(days.ring_days_effective)},
                          {"limited_by", days.limited_by}});
    if (s.mode == "continuous" && days.ring_days_estimated && (!estimated || *days.ring_days_estimated < *estimated)) {
      estimated = days.ring_days_estimated;
    }
  }
  out["estimated_ring_days"] = OrNull(estimated);
  try {
    const AutoRing a = AutoRingBytes(limits.retention_days);
    out["ring_auto"] = {{"ring_bytes", a.ring_bytes}, {"days", a.days}, {"capped", a.capped}, {"free_after_bytes", OrNull(a.free_after)}};
  } catch (const std::exception&) {
    out["ring_auto"] = nullptr;
  }
  out["events_bytes_per_day"] = nullptr;
  out["events_days_estimated"] = nullptr;
  double effective = static_cast<double>(limits.event_retention_days);
  std::string limited_by = "days";
  if (const int64_t rate = ClipsPerDay(); rate > 0) {
    const double days = CutToTenth(static_cast<double>(std::max<int64_t>(limits.events_bytes, 0)) / static_cast<double>(rate));
    out["events_bytes_per_day"] = rate;
    out["events_days_estimated"] = days;
    if (days < effective) effective = days, limited_by = "space";
  }
  out["events_days_effective"] = effective;
  out["events_limited_by"] = limited_by;
  out["per_camera"] = std::move(per_camera);

  OrderedJson events = Array();
  for (const store::SystemEvent& e : store::SystemEvents(*cfg_.store, kSystemEventsRead)) {
    if (!Shown(e)) continue;
    OrderedJson j;
    j["kind"] = e.kind;
    if (!e.did.empty()) j["did"] = e.did;
    j["at_ms"] = e.at_ms;
    if (!e.detail.empty()) j["detail"] = e.detail;
    events.push_back(std::move(j));
    if (events.size() == kSystemEventsShown) break;
  }
  out["system_events"] = std::move(events);
  return out;
}

OrderedJson Manager::Clip(std::string_view event_id) {
  std::vector<store::EventClip> parts;
  try {
    parts = store::EventClips(*cfg_.store, event_id);
  } catch (const std::exception&) {
  }
  if (parts.empty()) return {{"available", false}, {"state", Holding(event_id) ? "recording" : "none"}};
  const bool ready = std::all_of(parts.begin(), parts.end(), [](const store::EventClip& c) { return c.state == "ready"; });
  if (!ready) return {{"available", false}, {"state", "expired"}, {"parts", parts.size()}};
  const store::EventClip &first = parts.front(), &last = parts.back();
  int64_t bytes = 0;
  for (const store::EventClip& c : parts) bytes += c.bytes;
  OrderedJson expires = nullptr;
  if (!first.pinned) {
    int64_t days = 0;
    try {
      days = Limits().event_retention_days;
    } catch (const std::exception&) {
      days = recording::Limits{}.event_retention_days;
    }
    expires = (days * kDayMs + last.end_ms) / 1000;
  }
  return {{"available", true},
          {"state", "ready"},
          {"duration", static_cast<double>(last.end_ms - first.start_ms) / 1000},
          {"pre_roll", static_cast<double>(first.pre_roll_ms) / 1000},
          {"post_roll", static_cast<double>(last.post_roll_ms) / 1000},
          {"codec", first.codec},
          {"width", first.width},
          {"height", first.height},
          {"fps", first.fps},
          {"truncated", first.truncated || last.truncated},
          {"parts", parts.size()},
          {"bytes", bytes},
          {"start_ms", first.start_ms},
          {"end_ms", last.end_ms},
          {"quality", first.quality},
          {"expires_at", expires}};
}

}  // namespace tavrel::recording
