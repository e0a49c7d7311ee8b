#include "locks/handoff.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "base/json.h"
#include "locks/lock_schedule.h"
#include "zones/zone_shapes.h"

namespace tavrel::locks {
namespace {

namespace geom = vision::geom;

// Validated definitions hold at most an hour; a stored one that holds more
// must not overflow the milliseconds.
lock::Duration Seconds(int64_t seconds) {
  constexpr int64_t kMostSeconds = int64_t{1} << 40;
  return lock::Duration(std::clamp<int64_t>(seconds, 0, kMostSeconds) * 1000);
}

// The zone part of the record; false when the zone cannot be watched.
bool FillZone(const geom::Zone& zone, lock::Lock& out) {
  if (zone.include.empty()) return false;
  const bool plain = zone.IsPolygon();
  if (plain && zone.include[0].points.size() < 3) return false;
  try {
    out.zone = zone.Compile();
  } catch (const std::exception&) {
    return false;
  }
  geom::Box b = zone.Bounds();
  out.box = {static_cast<float>(b.x0), static_cast<float>(b.y0), static_cast<float>(b.x1), static_cast<float>(b.y1)};
  if (plain) {
    for (const geom::Point& p : zone.include[0].points) {
      out.polygon.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
  }
  return true;
}

void AppendFloat(std::string& out, float v) { out += json::FormatFloat32(std::isfinite(v) ? v : 0.0f); }

void AppendText(std::string& out, std::string_view v) { out += json::Dump(json::Json(v)); }

// One record as a JSON object of its fields in order; written by hand, as
// the loop signs every lock every 30 s.
void AppendRecord(std::string& out, const lock::Lock& l) {
  out += "{\"id\":";
  AppendText(out, l.id);
  out += ",\"kind\":\"";
  out += lock::LockKindName(l.kind);
  out += "\",\"box\":[";
  for (float v : {l.box.x0, l.box.y0, l.box.x1, l.box.y1}) {
    AppendFloat(out, v);
    out += ',';
  }
  out.back() = ']';
  // The compiled zone counts by its presence: its shapes change only with
  // the definition, which changes Box or Polygon or the zone's presence.
  out += l.zone ? ",\"zone\":{}" : ",\"zone\":null";
  out += ",\"polygon\":[";
  for (const auto& [x, y] : l.polygon) {
    out += '[';
    AppendFloat(out, x);
    out += ',';
    AppendFloat(out, y);
    out += "],";
  }
  if (!l.polygon.empty()) out.pop_back();
  out += "],\"class\":";
  AppendText(out, l.cls);
  auto flag = [&](const char* key, bool v) {
    out += ",\"";
    out += key;
    out += v ? "\":true" : "\":false";
  };
  flag("moved", l.moved);
  flag("removed", l.removed);
  flag("entered", l.entered);
  flag("touched", l.touched);
  out += ",\"loiter_ms\":" + std::to_string(l.loiter.count());
  out += ",\"near_meters\":";
  AppendFloat(out, l.near_meters);
  flag("occluded", l.occluded);
  out += ",\"occluded_for_ms\":" + std::to_string(l.occluded_for.count());
  out += ",\"sensitivity\":\"";
  out += lock::SensitivityName(l.sensitivity);
  out += '"';
  flag("include_family", l.include_family);
  flag("armed", l.armed);
  out += '}';
}

}  // namespace

std::optional<lock::Lock> LockOf(const store::StoredLock& row, const LockDef& def, int64_t now_ms,
                                 const base::Zone& zone, const Tuned& tuned) {
  std::optional<zones::LockShape> shape = zones::StoredLockShape(def.shape);
  if (!shape) return std::nullopt;
  lock::Lock out;
  out.id = row.id;
  out.kind = def.kind == "zone" ? lock::LockKind::kZone : lock::LockKind::kObject;
  if (shape->box) {
    const zones::ShapeBox& b = *shape->box;
    out.box = {static_cast<float>(b.x), static_cast<float>(b.y), static_cast<float>(b.x + b.w),
               static_cast<float>(b.y + b.h)};
  } else {
    std::optional<geom::Zone> z = shape->Geometry();
    if (!z || !FillZone(*z, out)) return std::nullopt;
  }
  const Triggers& t = def.triggers;
  out.cls = def.cls.value_or("");
  out.moved = t.moved;
  out.removed = t.removed;
  out.entered = t.entered;
  out.touched = t.touched;
  out.loiter = t.loitering.enabled ? Seconds(t.loitering.seconds) : lock::Duration(0);
  double near = t.distance_m.value_or(kDefaultDistanceM);
  // The monitor reads 0 as "overlapping the widened box"; a lock's 0 means
  // standing at the object.
  out.near_meters = near == 0 ? -1.0f : static_cast<float>(near);
  out.occluded = out.kind == lock::LockKind::kObject && t.occluded.enabled;
  out.occluded_for = out.occluded ? Seconds(t.occluded.seconds) : lock::Duration(0);
  std::string effective = tuned ? tuned(row.id, def.sensitivity) : std::string();
  out.sensitivity = lock::SensitivityOf(effective.empty() ? def.sensitivity : effective);
  out.include_family = def.include_family || def.exclude_group_ids.has_value();
  out.armed = LockArmed(row.armed, def, now_ms, zone);
  return out;
}

std::optional<lock::Lock> LockOf(const store::StoredLock& row, int64_t now_ms, const base::Zone& zone,
                                 const Tuned& tuned) {
  LockDef def;
  try {
    def = DecodeWithoutActions(row.definition);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return LockOf(row, def, now_ms, zone, tuned);
}

std::vector<lock::Lock> LockRecords(const std::vector<store::StoredLock>& rows, int64_t now_ms, const base::Zone& zone,
                                    const Tuned& tuned) {
  std::vector<lock::Lock> out;
  out.reserve(rows.size());
  for (const store::StoredLock& row : rows) {
    if (auto l = LockOf(row, now_ms, zone, tuned)) out.push_back(std::move(*l));
  }
  return out;
}

std::string LockSignature(const std::vector<lock::Lock>& records) {
  std::string out = "[";
  for (const lock::Lock& l : records) {
    AppendRecord(out, l);
    out += ',';
  }
  if (out.size() > 1) out.pop_back();
  out += ']';
  return out;
}

std::map<std::string, std::vector<lock::Lock>, std::less<>> RecordsByCamera(const std::vector<store::StoredLock>& rows,
                                                                            int64_t now_ms, const base::Zone& zone,
                                                                            const Tuned& tuned) {
  std::map<std::string, std::vector<lock::Lock>, std::less<>> out;
  for (const store::StoredLock& row : rows) {
    if (auto l = LockOf(row, now_ms, zone, tuned)) out[row.did].push_back(std::move(*l));
  }
  return out;
}

void HandOffMarks::Record(std::string_view did, std::string sig) {
  sig_.insert_or_assign(std::string(did), std::move(sig));
}

std::string_view HandOffMarks::Recorded(std::string_view did) const {
  auto it = sig_.find(did);
  return it == sig_.end() ? std::string_view() : std::string_view(it->second);
}

void HandOffMarks::MarkNoSeed(std::string_view did) { no_seed_.insert_or_assign(std::string(did), true); }

bool HandOffMarks::TakeNoSeed(std::string_view did) {
  auto it = no_seed_.find(did);
  if (it == no_seed_.end()) return false;
  no_seed_.erase(it);
  return true;
}

std::vector<std::string> ChangedCameras(const std::vector<store::StoredLock>& rows, int64_t now_ms,
                                        const base::Zone& zone, const HandOffMarks& marks, const Tuned& tuned) {
  std::vector<std::string> out;
  for (const auto& [did, records] : RecordsByCamera(rows, now_ms, zone, tuned)) {
    if (LockSignature(records) != marks.Recorded(did)) out.push_back(did);
  }
  return out;
}

}  // namespace tavrel::locks
