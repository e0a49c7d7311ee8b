// The matching snapshot: built from the database under the write lock,
// published atomically, read by every camera task without a lock.
#include <algorithm>
#include <unordered_map>

#include "vision/gallery/candidates.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/queries.h"
#include "vision/gallery/store.h"

namespace tavrel::gallery {
namespace {

const Modality kFace = "face";
const Modality kBody = "body";

}  // namespace

std::shared_ptr<const Index> Store::Index() {
  const ModelTag face = Tag(kFace);
  const ModelTag body = Tag(kBody);
  // The clock is read only for a snapshot that can go stale by time.
  std::optional<int64_t> now_ms;
  auto now = [&] {
    if (!now_ms) now_ms = clock_.NowMs();
    return *now_ms;
  };
  auto valid = [&](const std::shared_ptr<const Cached>& c) {
    return c && c->index.face_model == face && c->index.body_model == body &&
           (!c->stale_at_ms || now() < *c->stale_at_ms);
  };
  auto view = [](std::shared_ptr<const Cached> c) {
    const gallery::Index* index = &c->index;
    return std::shared_ptr<const gallery::Index>(std::move(c), index);
  };
  if (auto c = snap_.load(); valid(c)) return view(std::move(c));
  std::lock_guard lock(wmu_);
  if (auto c = snap_.load(); valid(c)) return view(std::move(c));
  auto empty = [&] {
    auto c = std::make_shared<Cached>();
    c->index.face_model = face;
    c->index.body_model = body;
    return c;
  };
  if (closed_) return view(empty());
  std::shared_ptr<const Cached> built;
  try {
    built = BuildSnapshot(face, body, now());
  } catch (const std::exception&) {
  }
  if (built) {
    snap_failing_ = false;
    last_good_ = built;
    snap_.store(built);
    return view(std::move(built));
  }
  // An empty snapshot would make every household member a stranger while
  // the hub looks healthy: keep matching with the last good one of the same
  // models, and try again a little later rather than on every decision.
  if (!snap_failing_.exchange(true)) Log("gallery: matching snapshot could not be built");
  std::shared_ptr<Cached> fallback = empty();
  if (last_good_ && last_good_->index.face_model == face && last_good_->index.body_model == body) {
    fallback->index = last_good_->index;
  }
  fallback->stale_at_ms = now() + kSnapshotRetryMs;
  snap_.store(fallback);
  return view(std::move(fallback));
}

std::shared_ptr<const Store::Cached> Store::BuildSnapshot(const ModelTag& face, const ModelTag& body, int64_t now) {
  store::Db& db = pool_->writer();
  auto c = std::make_shared<Cached>();
  gallery::Index& index = c->index;
  index.face_model = face;
  index.body_model = body;
  std::unordered_map<std::string, IndexPerson*> by_id;
  for (auto& id : QueryStrings(db, "SELECT id FROM people ORDER BY seq")) {
    index.people.emplace_back().id = std::move(id);
  }
  for (auto& p : index.people) by_id[p.id] = &p;
  auto person = [&](const std::string& id) -> IndexPerson* {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  };
  MapDb([&] {
    auto s = db.Query("SELECT person_id, group_id FROM group_members");
    while (s.Step()) {
      if (IndexPerson* p = person(s.Text(0))) p->groups.push_back(s.Text(1));
    }
  });
  for (auto& p : index.people) std::sort(p.groups.begin(), p.groups.end());
  for (const char* variant : {"plain", "masked"}) {
    for (auto& [id, set] : LoadPrototypes(db, *keys_, variant, face)) {
      if (IndexPerson* p = person(id)) p->face[variant] = std::move(set);
    }
  }
  MapDb([&] {
    auto s = db.Query("SELECT person_id, threshold FROM profiles WHERE model_name = ? AND model_version = ?", face.name,
                      face.version);
    while (s.Step()) {
      if (IndexPerson* p = person(s.Text(0))) p->threshold = float(s.Real(1));
    }
  });
  MapDb([&] {
    auto s = db.Query(
        "SELECT id, person_id, origin, expires_at, then_expires_at, data FROM body_samples "
        "WHERE model_name = ? AND model_version = ? AND (expires_at > ? OR then_expires_at > ?) "
        "ORDER BY created_at, id",
        body.name, body.version, now, now);
    while (s.Step()) {
      std::string id = s.Text(0), person_id = s.Text(1);
      BodySample b;
      b.vector = keys_->OpenVec(s.Blob(5), {labels::kBody, id, person_id});
      int64_t expires = s.Int(3), then = s.Int(4);
      if (now >= expires) {
        // A face-confirmed sample past its window still supports as an upload.
        b.origin = "upload";
        b.expires_at = then;
      } else {
        b.origin = s.Text(2);
        b.expires_at = expires;
      }
      if (!c->stale_at_ms || b.expires_at < *c->stale_at_ms) c->stale_at_ms = b.expires_at;
      if (IndexPerson* p = person(person_id)) p->body.push_back(std::move(b));
    }
  });
  return c;
}

}  // namespace tavrel::gallery
