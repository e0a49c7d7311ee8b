#include "worker/activity/activity.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "base/json.h"
#include "worker/hub/periodic.h"

namespace tavrel::worker {
namespace {

// Analysis modes in which a camera is being actively watched.
constexpr std::array<std::string_view, 3> kWatching = {"awake", "focus", "guard"};

}  // namespace

ActivityMap ActivitiesOf(const json::Json& analysis_status) {
  ActivityMap out;
  if (!analysis_status.is_object()) return out;
  auto cameras = analysis_status.find("cameras");
  if (cameras == analysis_status.end() || !cameras->is_array()) return out;
  for (const json::Json& c : *cameras) {
    if (!c.is_object()) continue;
    auto did = c.find("did");
    auto mode = c.find("mode");
    if (did == c.end() || mode == c.end() || !did->is_string() || !mode->is_string()) continue;
    const auto& m = mode->get_ref<const std::string&>();
    const auto& id = did->get_ref<const std::string&>();
    if (id.empty() || m.empty()) continue;
    const bool watching = std::find(kWatching.begin(), kWatching.end(), m) != kWatching.end();
    out[id] = watching ? "motion" : "idle";
  }
  return out;
}

Activity::Activity(ActivityOptions options) : opts_(std::move(options)) {}

ActivityMap Activity::Activities() const {
  return opts_.analysis_status ? ActivitiesOf(opts_.analysis_status()) : ActivityMap{};
}

void Activity::Tick() const {
  const ActivityMap activities = Activities();
  // Read only when some camera is watched: the common idle hub asks nothing.
  const auto armed =
      activities.empty() || !opts_.armed_locks ? std::map<std::string, int64_t, std::less<>>{} : opts_.armed_locks();
  std::map<std::string, bool, std::less<>> moving;
  for (const auto& [did, activity] : activities) {
    auto locks = armed.find(did);
    if (opts_.publish) opts_.publish(did, activity, locks == armed.end() ? 0 : locks->second);
    moving[did] = activity == "motion";
  }
  if (opts_.motion) opts_.motion(moving);
}

void Activity::Start(Periodic& periodic) const {
  periodic.Every(base::Millis(0), std::chrono::seconds(1), [this](std::stop_token) { Tick(); });
}

}  // namespace tavrel::worker
