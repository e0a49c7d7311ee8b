#include "worker/cameras/stream_probes.h"

namespace tavrel::worker {

json::Json ProbeJson(const StoredProbe& p) {
  json::Json levels = json::Json::array();
  for (const auto& r : p.levels) levels.push_back(streamprobe::ToJson(r));
  json::Json j = {{"at", p.at},         {"fingerprint", p.fingerprint}, {"model", p.model},
                  {"reason", p.reason}, {"levels", std::move(levels)},   {"paused_ms", p.paused_ms},
                  {"rules", p.rules}};
  if (!p.firmware.empty()) j["firmware"] = p.firmware;
  if (!p.hd.empty()) j["hd"] = p.hd;
  if (!p.sd.empty()) j["sd"] = p.sd;
  return j;
}

std::optional<StoredProbe> ParseProbe(std::string_view text) {
  try {
    json::ObjectReader r(json::Parse(text));
    StoredProbe p;
    p.at = r.Optional<int64_t>("at").value_or(0);
    p.fingerprint = r.Optional<std::string>("fingerprint").value_or("");
    p.model = r.Optional<std::string>("model").value_or("");
    p.firmware = r.Optional<std::string>("firmware").value_or("");
    p.reason = r.Optional<std::string>("reason").value_or("");
    for (const auto& l : r.Items("levels")) p.levels.push_back(streamprobe::ResultFromJson(l));
    p.hd = r.Optional<std::string>("hd").value_or("");
    p.sd = r.Optional<std::string>("sd").value_or("");
    p.paused_ms = r.Optional<int64_t>("paused_ms").value_or(0);
    p.rules = int(r.Optional<int64_t>("rules").value_or(0));
    r.Finish();
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

int Rank(live::StreamState state) {
  switch (state) {
    case live::StreamState::kReconnecting: return 3;
    case live::StreamState::kConnecting: return 2;
    case live::StreamState::kOnline: return 1;
    case live::StreamState::kIdle: return 0;
  }
  return 0;
}

}  // namespace

live::StreamStatus CombineStatus(const std::vector<live::StreamStatus>& statuses) {
  live::StreamStatus pick;
  for (const auto& st : statuses) {
    const int r = Rank(st.state), best = Rank(pick.state);
    if (r > best || (r == best && st.reconnects > pick.reconnects)) pick = st;
  }
  if (pick.state == live::StreamState::kIdle && pick.since_ms == 0) pick.last_error.clear();
  return pick;
}

void StreamProbeState::Queue(const std::string& did, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (queued_[did] || running_[did]) return;
    if (auto it = last_auto_.find(did); it != last_auto_.end() && clock_.NowMs() - it->second < kAutoSpacingMs) return;
    queued_[did] = true;
  }
  if (!queue_.TryPush({did, reason})) {
    std::lock_guard lock(mu_);
    queued_[did] = false;
    return;
  }
  queued_hook_();
}

std::optional<ProbeJob> StreamProbeState::TryTake() {
  auto job = queue_.TryPop();
  if (!job) return std::nullopt;
  std::lock_guard lock(mu_);
  queued_[job->did] = false;
  last_auto_[job->did] = clock_.NowMs();
  return job;
}

bool StreamProbeState::Start(const std::string& did) {
  std::lock_guard lock(mu_);
  if (running_[did]) return false;
  running_[did] = true;
  return true;
}

void StreamProbeState::Finish(const std::string& did) {
  std::lock_guard lock(mu_);
  running_[did] = false;
}

std::shared_ptr<live::Gate> StreamProbeState::GateOf(const std::string& did) {
  std::lock_guard lock(mu_);
  auto& gate = gates_[did];
  if (!gate) gate = std::make_shared<live::Gate>();
  return gate;
}

void StreamProbeState::NoteStatus(const std::string& did, const std::string& level, const live::StreamStatus& st) {
  const std::string key = did + "|" + level;
  const bool failed = (st.state == live::StreamState::kReconnecting && st.retries > 0) ||
                      (st.state == live::StreamState::kIdle && !st.last_error.empty());
  bool probe = false;
  {
    std::lock_guard lock(mu_);
    if (st.state == live::StreamState::kOnline) {
      failures_.erase(key);
      return;
    }
    if (!failed) return;
    probe = ++failures_[key] >= kFailuresForProbe && enabled_;
  }
  // Whether the camera is online is looked at when the job is taken.
  if (probe) Queue(did, "level " + level + " keeps failing");
}

void StreamProbeState::Forget(const std::string& did) {
  std::lock_guard lock(mu_);
  std::erase_if(failures_, [&](const auto& e) { return e.first.starts_with(did + "|"); });
  logged_[did] = false;
}

std::optional<std::optional<StoredProbe>> StreamProbeState::Cached(const std::string& did) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(did);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void StreamProbeState::Cache(const std::string& did, std::optional<StoredProbe> probe) {
  std::lock_guard lock(mu_);
  cache_[did] = std::move(probe);
}

void StreamProbeState::NoteFirmware(const std::string& did, const std::string& firmware) {
  std::lock_guard lock(mu_);
  firmware_[did] = firmware;
}

std::string StreamProbeState::FirmwareOf(const std::string& did) {
  std::lock_guard lock(mu_);
  auto it = firmware_.find(did);
  return it == firmware_.end() ? "" : it->second;
}

bool StreamProbeState::FirstLog(const std::string& did) {
  std::lock_guard lock(mu_);
  if (logged_[did]) return false;
  logged_[did] = true;
  return true;
}

}  // namespace tavrel::worker
