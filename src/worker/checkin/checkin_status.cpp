#include "worker/checkin/checkin_status.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "checkin/days.h"
#include "httpserver/query.h"
#include "httpserver/reply.h"
#include "rules/rule.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "worker/people/gallery_error.h"

namespace tavrel::worker {
namespace {

using httpserver::WriteError;

struct Item {
  std::string person_id, person, state;
  int64_t since_ms = 0, last_seen_ms = 0;
  std::string point_id;
};

json::Json TextOrNull(const std::string& s) { return s.empty() ? json::Json(nullptr) : json::Json(s); }

}  // namespace

void CheckinStatus::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/checkins/status", this, &CheckinStatus::HandleStatus);
}

void CheckinStatus::HandleStatus(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string group;
  int groups_given = 0;
  for (const auto& [k, v] : httpserver::ParseQuery(r.query)) {
    if (k != "group" || ++groups_given > 1) {
      WriteError(w, 422, "invalid_request", "unknown or repeated query parameter");
      return;
    }
    group = v;
  }
  if (!group.empty() && !rules::ValidGroupID(group)) {
    WriteError(w, 422, "invalid_request", "group is malformed");
    return;
  }
  const PresenceOptions& po = o_.presence->options();
  std::vector<std::string> people;
  std::set<std::string> listed;
  const auto add = [&](const std::string& id) {
    if (listed.insert(id).second) people.push_back(id);
  };
  const std::string why = o_.vision_why ? o_.vision_why() : "";
  if (!group.empty()) {
    try {
      auto g = o_.gallery ? o_.gallery() : nullptr;
      if (!g) throw Error(gallery::kErrClosed);
      for (const auto& m : g->Members(group)) add(m.id);
    } catch (const std::exception& e) {
      GalleryError(w, "checkin", "group", e, why);
      return;
    }
  } else {
    std::vector<checkin::Point> points;
    try {
      points = o_.points();
    } catch (const std::exception& e) {
      httpserver::InternalError(w, "checkin", e);
      return;
    }
    auto g = o_.gallery ? o_.gallery() : nullptr;
    for (const auto& p : points) {
      for (const auto& gid : p.groups) {
        if (!g) break;
        try {
          for (const auto& m : g->Members(gid)) add(m.id);
        } catch (const std::exception&) {
          // A group whose members cannot be read is left out.
        }
      }
    }
  }
  const int64_t now = po.clock->NowMs();
  const int64_t today = checkin::Clock(checkin::Day(now, po.zone), 0, po.zone).value_or(now);
  std::vector<Item> items;
  items.reserve(people.size());
  {
    auto l = po.state->Lock();
    CheckinState::People* records = nullptr;
    try {
      records = &o_.presence->Records(l);
    } catch (const std::exception& e) {
      l.unlock();
      httpserver::InternalError(w, "checkin", e);
      return;
    }
    for (const auto& id : people) {
      Item it{.person_id = id, .person = {}, .state = kAbsent, .since_ms = today, .last_seen_ms = 0, .point_id = {}};
      if (auto rec = records->find(id); rec != records->end()) {
        const PersonDay& d = rec->second;
        it.state = d.state;
        // Yesterday's absence is today's from its start.
        it.since_ms = d.state == kAbsent && d.since_ms < today ? today : d.since_ms;
        it.last_seen_ms = d.last_seen_ms;
        it.point_id = d.point_id;
      }
      items.push_back(std::move(it));
    }
  }
  // Names are read without the lock: the gallery may be slow.
  for (auto& it : items) it.person = po.person_name ? po.person_name(it.person_id) : "";
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.person, a.person_id) < std::tie(b.person, b.person_id);
  });
  json::Json out = json::Json::array();
  for (const auto& it : items) {
    out.push_back({{"person_id", it.person_id},
                   {"person", it.person},
                   {"state", it.state},
                   {"since_ms", it.since_ms},
                   {"last_seen_ms", it.last_seen_ms > 0 ? json::Json(it.last_seen_ms) : json::Json(nullptr)},
                   {"point_id", TextOrNull(it.point_id)}});
  }
  httpserver::WriteJson(w, 200, {{"items", out}});
}

}  // namespace tavrel::worker
