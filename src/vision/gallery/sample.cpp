#include "vision/gallery/sample.h"

#include <nlohmann/json.hpp>

#include "vision/gallery/db_errors.h"
#include "vision/gallery/errors.h"

namespace tavrel::gallery {
namespace {

constexpr char kColumns[] =
    "SELECT id, person_id, type, source, origin, status, reason, quality, pose, lighting, masked, expires_at, "
    "conflict_person, conflict_sim, content_mac, blob, thumb, size, model_name, model_version, created_at, "
    "guided_session, guided_step, guided_label, guided_view, seq FROM samples ";

SampleRow Scan(const store::Stmt& s) {
  SampleRow r;
  Sample& m = r.sample;
  m.id = s.Text(0);
  m.person_id = s.Text(1);
  m.type = s.Text(2);
  m.source = s.Text(3);
  m.origin = s.Text(4);
  m.status = s.Text(5);
  m.reason = s.Text(6);
  m.quality = float(s.Real(7));
  m.pose = s.Text(8);
  m.lighting = s.Text(9);
  m.masked = s.Bool(10);
  if (!s.IsNull(11)) m.expires_at = s.Int(11);
  if (std::string p = s.Text(12); !p.empty()) m.conflict_with = Conflict{p, float(s.Real(13))};
  r.mac = s.Blob(14);
  r.blob = s.Text(15);
  r.thumb = s.Text(16);
  m.size = s.Int(17);
  m.model = {s.Text(18), s.Text(19)};
  m.created_at = s.Int(20);
  if (std::string g = s.Text(21); !g.empty()) m.guided = GuidedLabel{g, s.Int(22), s.Text(23), s.Text(24)};
  r.seq = s.Int(25);
  // Body and skeleton pictures are their own thumbnails, drawn by the worker.
  m.has_thumb = !r.thumb.empty() || ((m.type == "body" || m.type == "skeleton") && !r.blob.empty());
  return r;
}

}  // namespace

void to_json(json::Json& j, const Sample& s) {
  j = {{"id", s.id},           {"person_id", s.person_id},  {"type", s.type},
       {"source", s.source},   {"origin", s.origin},        {"status", s.status},
       {"quality", s.quality}, {"masked", s.masked},        {"has_thumb", s.has_thumb},
       {"size", s.size},       {"created_at", s.created_at}};
  if (!s.reason.empty()) j["reason"] = s.reason;
  if (!s.pose.empty()) j["pose"] = s.pose;
  if (!s.lighting.empty()) j["lighting"] = s.lighting;
  j["expires_at"] = s.expires_at ? json::Json(*s.expires_at) : json::Json(nullptr);
  if (s.conflict_with) {
    j["conflict_with"] = {{"person_id", s.conflict_with->person_id}, {"similarity", s.conflict_with->similarity}};
  }
  if (s.guided) {
    json::Json g = {{"session_id", s.guided->session}, {"step", s.guided->step}};
    if (!s.guided->label.empty()) g["label"] = s.guided->label;
    if (!s.guided->view.empty()) g["view"] = s.guided->view;
    j["guided"] = std::move(g);
  }
}

std::optional<SampleRow> FindSampleRow(store::Db& q, const std::string& id) {
  try {
    return GetSampleRow(q, id);
  } catch (const Error& e) {
    if (!e.Is(kErrNotFound)) throw;
  }
  return std::nullopt;
}

SampleRow GetSampleRow(store::Db& q, const std::string& id) {
  return MapDb([&] {
    auto s = q.Query(std::string(kColumns) + "WHERE id = ?", id);
    if (!s.Step()) throw Error(kErrNotFound);
    return Scan(s);
  });
}

std::vector<SampleRow> ListSampleRows(store::Db& q, const std::string& person_id, const std::string& type,
                                      const std::string& status) {
  return MapDb([&] {
    std::vector<SampleRow> out;
    auto s = q.Query(
        std::string(kColumns) + "WHERE person_id = ? AND (? = '' OR type = ?) AND (? = '' OR status = ?) ORDER BY seq",
        person_id, type, type, status, status);
    while (s.Step()) out.push_back(Scan(s));
    return out;
  });
}

}  // namespace tavrel::gallery
