#include "worker/reset.h"

#include <array>

namespace tavrel::worker {
namespace {

using List = std::vector<std::string>;

void Append(List& to, std::initializer_list<const char*> words) {
  for (const char* w : words) to.emplace_back(w);
}

}  // namespace

ResetRequest ReadResetRequest(const json::Json& body) {
  json::ObjectReader r(body);
  ResetRequest req;
  req.level = r.Required<std::string>("level");
  req.confirm = r.Required<std::string>("confirm");
  req.xiaomi = r.Optional<bool>("xiaomi");
  req.cloud = r.Optional<bool>("cloud");
  req.keep_pinned = r.Optional<bool>("keep_pinned");
  r.Finish();
  return req;
}

json::Json ResetResultJson(const ResetResult& result) {
  json::Json j = {{"level", result.level}, {"erased", result.erased}, {"kept", result.kept}};
  if (!result.setup_code.empty()) j["setup_code"] = result.setup_code;
  if (result.restart) j["restart"] = true;
  return j;
}

bool KnownResetLevel(std::string_view level) {
  static constexpr std::array<std::string_view, 5> kLevels = {"owner", "accounts", "video", "recognition", "factory"};
  for (auto l : kLevels) {
    if (l == level) return true;
  }
  return false;
}

void FillResetLists(const ResetRequest& req, ResetResult& result, bool xiaomi_done) {
  List& erased = result.erased;
  List& kept = result.kept;
  if (req.level == "owner") {
    Append(erased, {"owner", "approved_devices"});
    Append(kept, {"cameras", "people", "samples", "rules", "events", "recordings", "xiaomi", "cloud", "identity"});
  } else if (req.level == "accounts") {
    const bool xiaomi = req.xiaomi.value_or(true);
    const bool cloud = req.cloud.value_or(true);
    if (xiaomi) Append(erased, {"xiaomi", "cameras"});
    Append(kept, {"owner", "people", "samples", "rules", "events", "recordings", "identity"});
    if (!xiaomi) kept.emplace_back("xiaomi");
    // A failed sign-out stops the level before the cloud part.
    if (!xiaomi_done) return;
    if (cloud) {
      erased.emplace_back("cloud");
    } else {
      kept.emplace_back("cloud");
    }
  } else if (req.level == "video") {
    if (req.keep_pinned.value_or(true)) {
      Append(erased, {"recordings", "unpinned_event_clips"});
      kept.emplace_back("pinned_event_clips");
    } else {
      Append(erased, {"recordings", "event_clips"});
    }
    Append(kept, {"owner", "cameras", "people", "samples", "rules", "events", "xiaomi", "cloud", "identity"});
  } else if (req.level == "recognition") {
    Append(erased, {"people", "groups", "samples", "embeddings", "enrollments"});
    Append(kept, {"owner", "cameras", "rules", "events", "recordings", "xiaomi", "cloud", "identity"});
  } else if (req.level == "factory") {
    erased.emplace_back("everything");
    result.restart = true;
  }
}

}  // namespace tavrel::worker
