#include "worker/hub/routes.h"

#include <array>
#include <map>

#include "base/error.h"
#include "httpserver/reply.h"
#include "worker/hub/localviewer.h"

namespace tavrel::worker {
namespace {

constexpr int64_t k4K = 4'096;
constexpr int64_t k8K = 8'192;
constexpr int64_t k256K = 262'144;
// A face sample picture of up to 10 MiB and its JSON wrapping.
constexpr int64_t kSamples = 10'551'296;

// Method, path, body limit, route sets, built; grouped by the feature that
// answers the rows, in the order the table is assembled.
const ApiRow kRows[] = {
    // Core rows: hub
    {"GET", "/v1/status", 0, kQuietSet, kBuilt},
    {"PATCH", "/v1/worker", 0, 0, kBuilt},
    {"POST", "/v1/reset", 0, 0, kBuilt},
    {"POST", "/v1/cloud/link", 0, 0, kBuilt},
    {"DELETE", "/v1/cloud/link", 0, 0, kBuilt},
    {"GET", "/v1/cameras", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"POST", "/v1/cameras/refresh", 0, 0, kBuilt},
    {"PUT", "/v1/cameras/{did}", 0, 0, kBuilt},
    // Core rows: events, statistics, rules, metrics and owner settings
    {"GET", "/v1/events", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/events/summary", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/stats", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/events/{id}", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/events/{id}/thumb", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"PATCH", "/v1/events/{id}", 0, 0, kBuilt},
    {"DELETE", "/v1/events/{id}", 0, 0, kBuilt},
    {"GET", "/v1/events/{id}/snapshot", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/rules", 0, 0, kBuilt},
    {"POST", "/v1/rules", 0, 0, kBuilt},
    {"GET", "/v1/rules/{id}", 0, 0, kBuilt},
    {"PUT", "/v1/rules/{id}", 0, 0, kBuilt},
    {"DELETE", "/v1/rules/{id}", 0, 0, kBuilt},
    {"POST", "/v1/rules/{id}/test", 0, 0, kBuilt},
    {"GET", "/v1/rules/{id}/runs", 0, 0, kBuilt},
    {"GET", "/v1/metrics", 0, 0, kBuilt},
    {"GET", "/v1/owner", 0, 0, kBuilt},
    {"PUT", "/v1/owner", 0, 0, kBuilt},
    {"POST", "/v1/actions/test", 0, 0, kBuilt},
    // Core rows: people, samples, enrolment jobs, unknown faces, people settings, look learning, groups
    {"GET", "/v1/people", 0, 0, kBuilt},
    {"POST", "/v1/people", 0, 0, kBuilt},
    {"GET", "/v1/people/{pid}", 0, 0, kBuilt},
    {"PATCH", "/v1/people/{pid}", 0, 0, kBuilt},
    {"DELETE", "/v1/people/{pid}", 0, 0, kBuilt},
    {"GET", "/v1/people/{pid}/profile", 0, 0, kBuilt},
    {"GET", "/v1/people/{pid}/export", 0, 0, kBuilt},
    {"GET", "/v1/people/{pid}/samples", 0, 0, kBuilt},
    {"POST", "/v1/people/{pid}/samples", kSamples, 0, kBuilt},
    {"DELETE", "/v1/people/{pid}/samples/{sid}", 0, 0, kBuilt},
    {"POST", "/v1/people/{pid}/samples/delete", 0, 0, kBuilt},
    {"POST", "/v1/people/{pid}/samples/check", kSamples, 0, kBuilt},
    {"POST", "/v1/people/{pid}/samples/from-faces", 0, 0, kBuilt},
    {"GET", "/v1/people/{pid}/suggestions", 0, 0, kBuilt},
    {"POST", "/v1/people/{pid}/samples/{sid}/resolve", 0, 0, kBuilt},
    {"GET", "/v1/samples/{sid}/thumb", 0, 0, kBuilt},
    {"GET", "/v1/samples/{sid}/original", 0, 0, kBuilt},
    {"GET", "/v1/samples/{sid}/skeleton", 0, 0, kBuilt},
    {"POST", "/v1/people/{pid}/enrollments", 0, 0, kBuilt},
    {"GET", "/v1/enrollments/{jid}", 0, 0, kBuilt},
    {"GET", "/v1/enrollments/{jid}/events", 0, 0, kBuilt},
    {"POST", "/v1/people/reembed", 0, 0, kBuilt},
    {"POST", "/v1/people/{pid}/samples/capture", 0, 0, kBuilt},
    {"GET", "/v1/people/unknown", 0, 0, kBuilt},
    {"GET", "/v1/people/unknown/{cid}/thumb", 0, 0, kBuilt},
    {"POST", "/v1/people/unknown/{cid}/assign", 0, 0, kBuilt},
    {"POST", "/v1/people/unknown/{cid}/unassign", 0, 0, kBuilt},
    {"DELETE", "/v1/people/unknown/{cid}", 0, 0, kBuilt},
    {"GET", "/v1/people/settings", 0, 0, kBuilt},
    {"PUT", "/v1/people/settings", 0, 0, kBuilt},
    {"GET", "/v1/people/look", 0, 0, kBuilt},
    {"POST", "/v1/people/look/train", 0, 0, kBuilt},
    {"DELETE", "/v1/enrollments/{jid}", 0, 0, kBuilt},
    {"GET", "/v1/groups", 0, 0, kBuilt},
    {"POST", "/v1/groups", 0, 0, kBuilt},
    {"GET", "/v1/groups/{gid}", 0, 0, kBuilt},
    {"PUT", "/v1/groups/{gid}", 0, 0, kBuilt},
    {"DELETE", "/v1/groups/{gid}", 0, 0, kBuilt},
    {"PUT", "/v1/groups/{gid}/members/{pid}", 0, 0, kBuilt},
    {"DELETE", "/v1/groups/{gid}/members/{pid}", 0, 0, kBuilt},
    // Core rows: live sessions
    {"POST", "/v1/live/sessions", 0, kViewerLiveSet, kBuilt},
    {"GET", "/v1/live/sessions/{id}", 0, kViewerLiveSet, kBuilt},
    {"PATCH", "/v1/live/sessions/{id}", 0, kViewerLiveSet, kBuilt},
    {"DELETE", "/v1/live/sessions/{id}", 0, kViewerLiveSet, kBuilt},
    {"POST", "/v1/live/sessions/{id}/restart", 0, 0, kBuilt},
    // Provider rows
    {"GET", "/v1/providers", 0, 0, kBuilt},
    {"GET", "/v1/accounts", 0, 0, kBuilt},
    {"GET", "/v1/accounts/{provider}", 0, 0, kBuilt},
    {"POST", "/v1/accounts/{provider}/login", 0, 0, kBuilt},
    {"POST", "/v1/accounts/{provider}/challenge", 0, 0, kBuilt},
    {"DELETE", "/v1/accounts/{provider}", 0, 0, kBuilt},
    {"POST", "/v1/cameras", 0, 0, kBuilt},
    {"DELETE", "/v1/cameras/{did}", 0, 0, kBuilt},
    {"GET", "/v1/camera-brands", 0, 0, kBuilt},
    {"POST", "/v1/cameras/discover", 0, 0, kBuilt},
    {"POST", "/v1/cameras/probe", 0, 0, kBuilt},
    // Mi Home account rows
    {"POST", "/v1/xiaomi/login", 0, 0, kBuilt},
    {"POST", "/v1/xiaomi/challenge", 0, 0, kBuilt},
    {"GET", "/v1/xiaomi", 0, 0, kBuilt},
    {"DELETE", "/v1/xiaomi", 0, 0, kBuilt},
    // Recording rows
    {"GET", "/v1/worker", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/storage", 0, 0, kBuilt},
    {"PUT", "/v1/storage", 0, 0, kBuilt},
    {"PUT", "/v1/cameras/{did}/recording", 0, 0, kBuilt},
    {"GET", "/v1/recordings/{did}/timeline", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/recordings/{did}/days", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/recordings/{did}/export", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"DELETE", "/v1/recordings", 0, 0, kBuilt},
    {"GET", "/v1/events/{id}/clip", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"POST", "/v1/playback/sessions", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/playback/sessions/{id}", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"PATCH", "/v1/playback/sessions/{id}", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"DELETE", "/v1/playback/sessions/{id}", 0, kViewerLiveSet | kViewerSet, kBuilt},
    // Sharing rows
    {"GET", "/v1/camera-groups", 0, 0, kBuilt},
    {"POST", "/v1/camera-groups", 0, 0, kBuilt},
    {"GET", "/v1/camera-groups/{cgid}", 0, 0, kBuilt},
    {"PUT", "/v1/camera-groups/{cgid}", 0, 0, kBuilt},
    {"DELETE", "/v1/camera-groups/{cgid}", 0, 0, kBuilt},
    {"GET", "/v1/grants", 0, 0, kBuilt},
    {"POST", "/v1/grants", 0, 0, kBuilt},
    {"POST", "/v1/grants/revocations", 0, 0, kBuilt},
    {"GET", "/v1/view-log", 0, 0, kBuilt},
    // Layout rows
    {"GET", "/v1/layouts", 0, kViewerSet, kBuilt},
    {"PUT", "/v1/layouts/{class}", 0, 0, kBuilt},
    // Picture rows
    {"GET", "/v1/cameras/{did}/snapshot", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/cameras/{did}/keyframe", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/events/{id}/timeline", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/events/{id}/thumbnails", 0, kViewerLiveSet | kViewerSet, kBuilt},
    {"GET", "/v1/events/{id}/frame", 0, kViewerLiveSet | kViewerSet, kBuilt},
    // Lock rows
    {"GET", "/v1/cameras/{did}/tracking", 0, 0, kBuilt},
    {"PUT", "/v1/cameras/{did}/tracking", 0, 0, kBuilt},
    {"GET", "/v1/locks", 0, 0, kBuilt},
    {"GET", "/v1/cameras/{did}/locks", 0, 0, kBuilt},
    {"POST", "/v1/cameras/{did}/locks", 0, 0, kBuilt},
    {"POST", "/v1/cameras/{did}/locks/batch", 0, 0, kBuilt},
    {"PATCH", "/v1/cameras/{did}/locks/{lid}", 0, 0, kBuilt},
    {"DELETE", "/v1/cameras/{did}/locks/{lid}", 0, 0, kBuilt},
    {"POST", "/v1/cameras/{did}/locks/{lid}/arm", 0, 0, kBuilt},
    {"POST", "/v1/cameras/{did}/locks/{lid}/disarm", 0, 0, kBuilt},
    {"POST", "/v1/cameras/{did}/locks/{lid}/rereference", 0, 0, kBuilt},
    {"GET", "/v1/cameras/{did}/reference", 0, 0, kBuilt},
    {"POST", "/v1/cameras/{did}/reference", 0, 0, kBuilt},
    {"GET", "/v1/cameras/{did}/detections", 0, 0, kBuilt},
    {"GET", "/v1/cameras/{did}/locks/detections", 0, 0, kBuilt},
    {"POST", "/v1/cameras/{did}/capture", 0, 0, kBuilt},
    {"GET", "/v1/cameras/{did}/capture/{cid}", 0, 0, kBuilt},
    {"GET", "/v1/cameras/{did}/locks/{lid}/reference", 0, 0, kBuilt},
    // Check-in rows
    {"GET", "/v1/checkin/points", 0, kCheckinReadSet, kBuilt},
    {"POST", "/v1/checkin/points", 0, 0, kBuilt},
    {"GET", "/v1/checkin/points/{id}", 0, kCheckinReadSet, kBuilt},
    {"PUT", "/v1/checkin/points/{id}", 0, 0, kBuilt},
    {"DELETE", "/v1/checkin/points/{id}", 0, 0, kBuilt},
    {"GET", "/v1/checkin/settings", 0, kCheckinReadSet, kBuilt},
    {"PUT", "/v1/checkin/settings", 0, 0, kBuilt},
    {"GET", "/v1/checkins", 0, kCheckinReadSet, kBuilt},
    {"POST", "/v1/checkins", 0, 0, kBuilt},
    {"GET", "/v1/checkins/summary", 0, kCheckinReadSet, kBuilt},
    {"GET", "/v1/checkins/status", 0, kCheckinReadSet, kBuilt},
    {"GET", "/v1/checkins/export.csv", 0, kCheckinReadSet, kBuilt},
    {"GET", "/v1/checkins/pending", 0, kCheckinReadSet, kBuilt},
    {"POST", "/v1/checkins/pending/{id}/confirm", 0, 0, kBuilt},
    {"POST", "/v1/checkins/pending/{id}/reject", 0, 0, kBuilt},
    {"GET", "/v1/checkins/{id}", 0, kCheckinReadSet, kBuilt},
    {"PUT", "/v1/checkins/{id}", 0, 0, kBuilt},
    {"DELETE", "/v1/checkins/{id}", 0, 0, kBuilt},
    // Owner account-key rows
    {"GET", "/v1/owner/account-key", 0, 0, kBuilt},
    {"PUT", "/v1/owner/account-key", k4K, 0, kBuilt},
    {"DELETE", "/v1/owner/account-key", 0, 0, kBuilt},
    // Owner transfer and device rows
    {"POST", "/v1/owner/transfer", 0, 0, kBuilt},
    {"DELETE", "/v1/owner/transfer", 0, 0, kBuilt},
    {"GET", "/v1/owner/devices", 0, 0, kBuilt},
    {"POST", "/v1/owner/devices", k8K, 0, kBuilt},
    {"DELETE", "/v1/owner/devices/{id}", 0, 0, kBuilt},
    // Restricted-zone and incident rows
    {"GET", "/v1/restricted-zones", 0, 0, kBuilt},
    {"POST", "/v1/restricted-zones", 0, 0, kBuilt},
    {"GET", "/v1/restricted-zones/presets", 0, 0, kBuilt},
    {"GET", "/v1/restricted-zones/{rzid}", 0, 0, kBuilt},
    {"PUT", "/v1/restricted-zones/{rzid}", 0, 0, kBuilt},
    {"DELETE", "/v1/restricted-zones/{rzid}", 0, 0, kBuilt},
    {"PUT", "/v1/restricted-zones/{rzid}/state", 0, 0, kBuilt},
    {"GET", "/v1/restricted-zones/{rzid}/incidents", 0, 0, kBuilt},
    {"GET", "/v1/incidents", 0, 0, kBuilt},
    {"GET", "/v1/incidents/export.csv", 0, 0, kBuilt},
    {"GET", "/v1/incidents/{iid}", 0, 0, kBuilt},
    {"POST", "/v1/incidents/{iid}/ack", 0, 0, kBuilt},
    // Notification rows
    {"GET", "/v1/devices/{device_id}/notify-key", 0, 0, kBuilt},
    {"PUT", "/v1/devices/{device_id}/notify-key", k4K, 0, kBuilt},
    {"DELETE", "/v1/devices/{device_id}/notify-key", 0, 0, kBuilt},
    {"POST", "/v1/devices/{device_id}/seen", k4K, 0, kBuilt},
    {"PUT", "/v1/cameras/{did}/mute", k4K, 0, kBuilt},
    {"DELETE", "/v1/cameras/{did}/mute", 0, 0, kBuilt},
    {"GET", "/v1/alerts", 0, kQuietSet, kBuilt},
    {"POST", "/v1/alerts/{id}/ack", k4K, 0, kBuilt},
    {"GET", "/v1/cameras/{did}/locks/{lid}/runs", 0, 0, kBuilt},
    {"GET", "/v1/restricted-zones/{rzid}/runs", 0, 0, kBuilt},
    // Guided enrolment rows and the person self-test
    {"POST", "/v1/people/{pid}/guided", 0, 0, kBuilt},
    {"GET", "/v1/guided/{gsid}/events", 0, 0, kBuilt},
    {"POST", "/v1/guided/{gsid}/trust", 0, 0, kBuilt},
    {"POST", "/v1/guided/{gsid}/target", 0, 0, kBuilt},
    {"POST", "/v1/guided/{gsid}/finish", 0, 0, kBuilt},
    {"DELETE", "/v1/guided/{gsid}", 0, 0, kBuilt},
    {"GET", "/v1/people/{pid}/selftest", 0, 0, kBuilt},
    // Audio rows
    {"GET", "/v1/audio", 0, 0, kBuilt},
    {"PUT", "/v1/audio", k4K, 0, kBuilt},
    {"POST", "/v1/audio/test", k4K, 0, kBuilt},
    // Alarm-listening rows
    {"GET", "/v1/alarm-listening", 0, 0, kBuilt},
    {"GET", "/v1/cameras/{did}/alarm-listening", 0, 0, kBuilt},
    {"PUT", "/v1/cameras/{did}/alarm-listening", k4K, 0, kBuilt},
    // PTZ rows
    {"GET", "/v1/cameras/{did}/ptz", 0, kPtzSet, kBuilt},
    {"PUT", "/v1/cameras/{did}/ptz", 0, kPtzSet, kBuilt},
    {"POST", "/v1/cameras/{did}/ptz/step", 0, kPtzSet, kBuilt},
    {"POST", "/v1/cameras/{did}/ptz/move", 0, kPtzSet, kBuilt},
    {"POST", "/v1/cameras/{did}/ptz/stop", 0, kPtzSet, kBuilt},
    {"POST", "/v1/cameras/{did}/ptz/home", 0, kPtzSet, kBuilt},
    {"PUT", "/v1/cameras/{did}/ptz/home", 0, kPtzSet, kBuilt},
    {"GET", "/v1/cameras/{did}/ptz/presets", 0, kPtzSet, kBuilt},
    {"PUT", "/v1/cameras/{did}/ptz/presets", 0, kPtzSet, kBuilt},
    {"POST", "/v1/cameras/{did}/ptz/presets/{pid}/goto", 0, kPtzSet, kBuilt},
    // Talk rows
    {"GET", "/v1/cameras/{did}/talk", 0, kTalkSet, kBuilt},
    {"POST", "/v1/cameras/{did}/talk", k256K, kTalkSet, kBuilt},
    {"PUT", "/v1/cameras/{did}/talk/{cid}", 0, kTalkSet, kBuilt},
    {"DELETE", "/v1/cameras/{did}/talk/{cid}", 0, kTalkSet, kBuilt},
    // Lock metrics and trace rows
    {"GET", "/v1/locks/metrics", 0, 0, kBuilt},
    {"GET", "/v1/locks/traces", 0, 0, kBuilt},
    {"GET", "/v1/locks/traces/{id}", 0, 0, kBuilt},
    // Label rows, last
    {"GET", "/v1/events/{id}/faces", 0, 0, kBuilt},
    {"GET", "/v1/events/{id}/faces/{fid}/thumb", 0, 0, kBuilt},
    {"POST", "/v1/events/{id}/feedback", 0, 0, kBuilt},
    {"GET", "/v1/events/{id}/people", 0, 0, kBuilt},
    {"GET", "/v1/events/{id}/people/{tid}/body", 0, 0, kBuilt},
    {"POST", "/v1/events/{id}/people/tags", 0, 0, kBuilt},
    {"GET", "/v1/events/{id}/people/frames", 0, 0, kBuilt},
    {"GET", "/v1/events/{id}/people/frames/{fid}/thumb", 0, 0, kBuilt},
    {"POST", "/v1/events/tags", 0, 0, kBuilt},
    {"GET", "/v1/people/unknown/{cid}/faces", 0, 0, kBuilt},
    {"GET", "/v1/people/unknown/{cid}/faces/{fid}/thumb", 0, 0, kBuilt},
};

// Polled routes of the admin pipe, quiet like GET /v1/status.
// Every read the desktop host polls (its overview every 5 s, the journal on
// its Logs page, the sound page): logged, they would crowd out the rest of
// the log file it hands out.
constexpr std::array<std::string_view, 10> kQuietAdmin = {
    "GET /admin/v1/status",  "GET /admin/v1/update", "GET /admin/v1/cloud",   "GET /admin/v1/storage",
    "GET /admin/v1/grants",  "GET /admin/v1/events", "GET /admin/v1/cameras", "GET /admin/v1/owner",
    "GET /admin/v1/journal", "GET /admin/v1/audio",
};

std::string KeyOf(const ApiRow& row) { return RouteKey(row.method, row.path); }

std::unordered_set<std::string> SetOf(unsigned set) {
  std::unordered_set<std::string> keys;
  for (const auto& row : kRows) {
    if ((row.sets & set) != 0) keys.insert(KeyOf(row));
  }
  return keys;
}

}  // namespace

std::span<const ApiRow> ApiRows() { return kRows; }

const Caller* ViewerOf(const httpserver::Request& r) {
  const Caller* c = r.Value<Caller>();
  return c != nullptr && c->role == Role::kViewer ? c : nullptr;
}

bool OwnerOrAdmin(const httpserver::Request& r) {
  const Caller* c = r.Value<Caller>();
  return c != nullptr && (c->role == Role::kOwner || c->role == Role::kAdmin);
}

void Unsupported(httpserver::ResponseWriter& w, httpserver::Request&) {
  httpserver::WriteError(w, 501, "unsupported", "this hub does not offer this yet");
}

std::string RouteKey(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  return key;
}

void RouteBindings::Bind(std::string_view method, std::string_view path, httpserver::HandlerFunc handler) {
  Entry& e = bound_[RouteKey(method, path)];
  if (e.count++ == 0) e.handler = std::move(handler);
}

const httpserver::HandlerFunc* RouteBindings::Find(std::string_view key) const {
  auto it = bound_.find(key);
  return it == bound_.end() ? nullptr : &it->second.handler;
}

std::vector<std::pair<std::string, int>> RouteBindings::Counts() const {
  std::vector<std::pair<std::string, int>> out;
  out.reserve(bound_.size());
  for (const auto& [key, e] : bound_) out.emplace_back(key, e.count);
  return out;
}

std::vector<std::string> BindingFaults(const RouteBindings& bindings, bool complete) {
  std::map<std::string, const ApiRow*, std::less<>> rows;
  for (const auto& row : kRows) rows.emplace(KeyOf(row), &row);
  std::vector<std::string> faults;
  for (const auto& [key, count] : bindings.Counts()) {
    auto it = rows.find(key);
    if (it == rows.end()) {
      faults.push_back("no such row: " + key);
    } else if (count > 1) {
      faults.push_back("bound twice: " + key);
    } else if (complete && !it->second->built) {
      faults.push_back("bound but marked unbuilt: " + key);
    }
  }
  if (complete) {
    for (const auto& row : kRows) {
      if (row.built && bindings.Find(KeyOf(row)) == nullptr) faults.push_back("not bound: " + KeyOf(row));
    }
  }
  return faults;
}

httpserver::RouteTable ApiRoutes(const RouteBindings& bindings, const httpserver::HandlerFunc& missing) {
  if (auto faults = BindingFaults(bindings, false); !faults.empty()) {
    std::string text = "worker: route table:";
    for (const auto& f : faults) text += " " + f + ";";
    text.pop_back();
    throw Error(text);
  }
  httpserver::RouteTable table;
  table.reserve(std::size(kRows));
  for (const auto& row : kRows) {
    httpserver::HandlerFunc handler;
    if (const auto* bound = bindings.Find(KeyOf(row))) handler = *bound;
    if (!handler) handler = missing;
    // Deny by default: a request without a principal allowed this route
    // reaches no handler.
    auto guarded = [handler = std::move(handler)](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (AdmitCaller(w, r)) handler(w, r);
    };
    table.push_back({std::string(row.method), std::string(row.path), std::move(guarded), row.limit});
  }
  return table;
}

const std::unordered_set<std::string>& QuietRoutes() {
  static const auto* set = [] {
    auto* s = new std::unordered_set<std::string>(SetOf(kQuietSet));
    for (auto key : kQuietAdmin) s->emplace(key);
    return s;
  }();
  return *set;
}

const std::unordered_set<std::string>& ViewerLiveRoutes() {
  static const auto* set = new std::unordered_set<std::string>(SetOf(kViewerLiveSet));
  return *set;
}

const std::unordered_set<std::string>& ViewerRoutes() {
  static const auto* set = new std::unordered_set<std::string>(SetOf(kViewerSet));
  return *set;
}

const std::unordered_set<std::string>& CheckinReadRoutes() {
  static const auto* set = new std::unordered_set<std::string>(SetOf(kCheckinReadSet));
  return *set;
}

const std::unordered_set<std::string>& PtzRoutes() {
  static const auto* set = new std::unordered_set<std::string>(SetOf(kPtzSet));
  return *set;
}

const std::unordered_set<std::string>& TalkRoutes() {
  static const auto* set = new std::unordered_set<std::string>(SetOf(kTalkSet));
  return *set;
}

}  // namespace tavrel::worker
