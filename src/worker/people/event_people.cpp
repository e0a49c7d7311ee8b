#include "worker/people/event_people.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "analysis/pictures.h"
#include "base/json.h"
#include "base/round.h"
#include "store/review.h"
#include "store/training.h"
#include "vision/img/still.h"
#include "worker/cameras/track_paths.h"
#include "worker/events/event_faces.h"
#include "worker/people/people_settings.h"
#include "worker/review/picture_version.h"
#include "worker/ruleset/event_access.h"
#include "worker/shares/viewer_entry.h"

namespace tavrel::worker {

namespace {

json::Json TextOrNull(const std::string& s) { return s.empty() ? json::Json(nullptr) : json::Json(s); }

json::Json BoxJson(const NormBox& b) { return {{"x", b.x}, {"y", b.y}, {"w", b.w}, {"h", b.h}}; }

json::Json IdentityJson(const IdentityOut& i) {
  return {{"state", i.state},
          {"person_id", TextOrNull(i.person_id)},
          {"name", TextOrNull(i.name)},
          {"by", TextOrNull(i.by)},
          {"confidence", i.confidence}};
}

std::string PersonNameOf(const PeopleContext& c, const std::string& id) {
  return id.empty() || !c.person_name ? "" : c.person_name(id);
}

// The displayed picture of a row ("/v1/events/<id>/snapshot").
PictureRef PictureOf(const PeopleContext& c, const store::Event& row) {
  const auto [w, h] = PictureSize(c.data_dir, row.snapshot);
  return {.url = "/v1/events/" + row.id + "/snapshot",
          .event_id = row.id,
          .ts_ms = PictureTime(c, row),
          .width = w,
          .height = h,
          .box = std::nullopt};
}

// The track among people whose own picture sees the most tracks near its
// moment; a later one wins only with more, or as many when it is the
// displayed event's own row. None when no track has a picture.
const PersonTrack* SharedPictureTrack(const std::vector<PersonTrack>& people, const std::string& displayed_id) {
  const PersonTrack* best = nullptr;
  size_t best_count = 0;
  for (const auto& t : people) {
    if (!t.picture) continue;
    size_t count = 0;
    for (const auto& other : people) count += NearestBox(other.path, t.picture->ts_ms) ? 1 : 0;
    if (best == nullptr || count > best_count || (count == best_count && t.track_id == displayed_id)) {
      best = &t;
      best_count = count;
    }
  }
  return best;
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

json::Json TagJson(const TagOut& t) {
  return {{"verdict", t.verdict},     {"person_id", TextOrNull(t.person_id)}, {"by_device", t.by_device},
          {"at_ms", t.at_ms},         {"correction", t.correction},           {"sample_ids", t.sample_ids},
          {"frame_ids", t.frame_ids}, {"samples_pending", t.samples_pending}};
}

TagOut TagOf(const store::TrackLabel& l) {
  return {.verdict = l.verdict,
          .person_id = l.person_id,
          .by_device = l.by_device,
          .at_ms = l.at_ms,
          .correction = l.correction,
          .sample_ids = l.sample_ids,
          .frame_ids = l.frame_ids.value_or(std::vector<std::string>{}),
          .samples_pending = l.pending};
}

std::optional<store::Event> DisplayedEvent(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                           store::Store& s) {
  auto event = LoadEvent(w, r, s);
  if (!event || !MayViewPlayback(w, r, event->did)) return std::nullopt;
  try {
    const store::Review review = store::ReviewOf(s, event->id);
    if (!review.merged_into.empty()) event = store::GetEvent(s, review.merged_into);
  } catch (const std::exception&) {
    // The row as loaded stands.
  }
  return event;
}

bool PersonKind(std::string_view kind) {
  return kind == "person_any" || kind == "person_known" || kind == "person_unknown";
}

std::map<std::string, std::vector<PathSample>> TrackPoints(store::Store& s, const std::vector<std::string>& row_ids) {
  std::map<std::string, std::vector<PathSample>> out;
  std::vector<store::TrackPath> paths;
  try {
    paths = store::TrackPaths(s, row_ids);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& p : paths) {
    auto& samples = out[p.event_id];
    for (const auto& pt : DecodePath(p.points, p.start_ms)) {
      if (!(pt.x0 < pt.x1) || !(pt.y0 < pt.y1)) continue;
      samples.push_back({.t_ms = pt.t_ms,
                         .box = {.x = base::RoundTo(pt.x0, 1000),
                                 .y = base::RoundTo(pt.y0, 1000),
                                 .w = base::RoundTo(pt.x1 - pt.x0, 1000),
                                 .h = base::RoundTo(pt.y1 - pt.y0, 1000)}});
    }
  }
  return out;
}

std::optional<NormBox> NearestBox(const std::vector<PathSample>& path, int64_t t_ms) {
  const PathSample* best = nullptr;
  int64_t best_d = 0;
  for (const auto& p : path) {
    const int64_t d = p.t_ms > t_ms ? p.t_ms - t_ms : t_ms - p.t_ms;
    if (d > kNearPathMs || (best != nullptr && d >= best_d)) continue;
    best = &p;
    best_d = d;
  }
  if (best == nullptr) return std::nullopt;
  return best->box;
}

int64_t PictureTime(const PeopleContext& c, const store::Event& row) {
  int64_t end = std::max(row.end_ms, row.start_ms);
  if (row.open) end = std::max(end, c.clock->NowMs());
  const int64_t file = std::max(PictureVersion(c.data_dir, row.snapshot), row.start_ms);
  return std::min(end, file);
}

std::pair<int64_t, int64_t> PictureSize(const std::filesystem::path& data_dir, std::string_view snapshot) {
  const auto path = analysis::SnapshotPath(data_dir, snapshot);
  if (!path) return {0, 0};
  // Non-blocking, so a FIFO planted under the name never stalls the sheet.
  Fd f{::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {0, 0};
  base::Bytes head(kPictureHeaderBytes);
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(f.fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  const auto header = img::ReadStillHeader(std::span<const uint8_t>(head.data(), got));
  if (!header) return {0, 0};
  return {header->w, header->h};
}

IdentityOut Recognised(const PeopleContext& c, const store::Event& row) {
  IdentityOut out{.state = "",
                  .person_id = "",
                  .name = "",
                  .by = IdentityBy(row.identity),
                  .confidence = base::RoundTo(double(row.confidence), 100)};
  if (!row.person_id.empty()) {
    out.state = "known";
    out.person_id = row.person_id;
    out.name = PersonNameOf(c, row.person_id);
  } else {
    out.state = row.kind == "person_unknown" ? "unknown" : "unsure";
  }
  return out;
}

IdentityOut TaggedIdentity(const PeopleContext& c, const store::TrackLabel& tag) {
  IdentityOut out{.state = "not_a_person", .person_id = "", .name = "", .by = "tag", .confidence = 1};
  if (tag.verdict == "person") {
    out.state = "known";
    out.person_id = tag.person_id;
    out.name = PersonNameOf(c, tag.person_id);
  } else if (tag.verdict == "unknown") {
    out.state = "unknown";
  }
  return out;
}

EventPeopleList EventPeople(const PeopleContext& c, const store::Event& displayed) {
  std::vector<store::Event> members = store::Members(*c.store, displayed.id);
  if (members.empty()) members.push_back(displayed);
  std::vector<store::Event> rows;
  std::vector<std::string> ids;
  for (auto& m : members) {
    if (!PersonKind(m.kind)) continue;
    ids.push_back(m.id);
    rows.push_back(std::move(m));
  }
  EventPeopleList out;
  if (rows.empty()) return out;

  const auto tags = store::TrackLabels(*c.store, ids);
  auto paths = TrackPoints(*c.store, ids);
  const EventFaceList faces = EventFaces(*c.store, c.data_dir, displayed);
  std::map<std::string, const FaceItem*> face_of;
  for (const auto& item : faces.items) face_of.emplace(item.track_id, &item);

  for (auto& row : rows) {
    PersonTrack t;
    t.track_id = row.id;
    t.track = row.track_id;
    t.did = row.did;
    t.start_ms = row.start_ms;
    t.end_ms = std::max(row.end_ms, row.start_ms);
    if (auto f = face_of.find(row.id); f != face_of.end()) t.face = *f->second;
    if (auto p = paths.find(row.id); p != paths.end()) t.path = std::move(p->second);
    t.recognised = t.identity = Recognised(c, row);
    if (auto tag = tags.find(row.id); tag != tags.end()) {
      t.tag = TagOf(tag->second);
      t.identity = TaggedIdentity(c, tag->second);
    }
    if (!row.snapshot.empty()) {
      t.picture = PictureOf(c, row);
      t.picture->box = NearestBox(t.path, t.picture->ts_ms);
      if (t.picture->box) t.body_url = "/v1/events/" + displayed.id + "/people/" + row.id + "/body";
    }
    t.row = std::move(row);
    out.people.push_back(std::move(t));
  }

  if (const PersonTrack* winner = SharedPictureTrack(out.people, displayed.id)) {
    out.picture = *winner->picture;
    out.picture->box.reset();
  } else if (!displayed.snapshot.empty()) {
    out.picture = PictureOf(c, displayed);
  }
  if (out.picture) {
    for (auto& t : out.people) {
      t.box =
          t.track_id == out.picture->event_id && t.picture ? t.picture->box : NearestBox(t.path, out.picture->ts_ms);
    }
  }
  return out;
}

json::Json PictureRefJson(const PictureRef& p) {
  json::Json j = {
      {"url", p.url}, {"event_id", p.event_id}, {"ts_ms", p.ts_ms}, {"width", p.width}, {"height", p.height}};
  if (p.box) j["box"] = BoxJson(*p.box);
  return j;
}

json::Json PersonTrackJson(const PersonTrack& t) {
  return {{"track_id", t.track_id},
          {"track", t.track},
          {"did", t.did},
          {"start_ms", t.start_ms},
          {"end_ms", t.end_ms},
          {"box", t.box ? BoxJson(*t.box) : json::Json(nullptr)},
          {"own_picture", t.picture ? PictureRefJson(*t.picture) : json::Json(nullptr)},
          {"face", t.face ? FaceItemJson(*t.face) : json::Json(nullptr)},
          {"body_url", TextOrNull(t.body_url)},
          {"identity", IdentityJson(t.identity)},
          {"recognised", IdentityJson(t.recognised)},
          {"tag", t.tag ? TagJson(*t.tag) : json::Json(nullptr)}};
}

json::Json PeopleJSON(const PeopleContext& c, const store::Event& displayed) {
  const EventPeopleList list = EventPeople(c, displayed);
  std::vector<std::string> recent;
  try {
    recent = store::RecentlyTaggedPeople(*c.store, kRecentPeople);
  } catch (const std::exception&) {
    // The sheet goes out without them.
  }
  json::Json people = json::Json::array();
  for (const auto& t : list.people) people.push_back(PersonTrackJson(t));
  return {{"event_id", displayed.id},
          {"picture", list.picture ? PictureRefJson(*list.picture) : json::Json(nullptr)},
          {"people", std::move(people)},
          {"recent_people", json::Json(recent)}};
}

}  // namespace tavrel::worker
