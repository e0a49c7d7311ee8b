#include "store/review.h"

#include "store/bound_rows.h"
#include "store/event_rows.h"
#include "store/json_list.h"
#include "store/rows.h"

namespace tavrel::store {
namespace {

// Room made for a page's rows at most; larger lists grow as they are read.
constexpr int64_t kMaxReservedRows = 256;

const std::string& ReviewSelect() {
  static const std::string sql =
      "SELECT " + std::string(kEventColumns) +
      ", COALESCE(merged_into, ''), COALESCE(review_kind, ''), review_end_ms, review_open, review_kinds, "
      "review_people, review_groups, review_confidence, merged_count, COALESCE(prev_id, ''), "
      "COALESCE(feedback, ''), review_unknown FROM events";
  return sql;
}

// The reviewer rewrites these lists on its next recompute, so a damaged
// one reads as empty rather than hiding the row (and every list holding
// it) until then.
std::vector<std::string> ReviewList(const std::string& text, std::string_view column) {
  try {
    return DecodeList(text, column);
  } catch (const std::exception&) {
    return {};
  }
}

Review ScanReview(const Stmt& q) {
  constexpr int c = kEventColumnCount;
  Review r;
  r.event = ScanEvent(q);
  r.merged_into = q.Text(c);
  r.kind = q.Text(c + 1);
  r.end_ms = q.Int(c + 2);
  r.open = q.Bool(c + 3);
  r.kinds = ReviewList(q.Text(c + 4), "review_kinds");
  r.people = ReviewList(q.Text(c + 5), "review_people");
  r.groups = ReviewList(q.Text(c + 6), "review_groups");
  r.confidence = static_cast<float>(q.Real(c + 7));
  r.merged_count = q.Int(c + 8);
  r.prev_id = q.Text(c + 9);
  r.feedback = q.Text(c + 10);
  r.unknown = q.Int(c + 11);
  return r;
}

}  // namespace

Review ReviewOf(Store& s, std::string_view id) {
  static const std::string sql = ReviewSelect() + " WHERE id = ?";
  return OneRow<Review>(s, ScanReview, sql, id);
}

Review LatestDisplayed(Store& s, std::string_view did, int64_t at_ms, std::string_view except_id) {
  static const std::string sql = ReviewSelect() + " WHERE " + DisplayedCondition(true) +
                                 " AND did = ? AND start_ms <= ? AND id <> ? ORDER BY start_ms DESC, id DESC LIMIT 1";
  return OneRow<Review>(s, ScanReview, sql, did, at_ms, except_id);
}

std::vector<Event> Members(Store& s, std::string_view id) {
  static const std::string sql =
      "SELECT " + std::string(kEventColumns) + " FROM events WHERE id = ?1 OR merged_into = ?1 ORDER BY start_ms, id";
  return ListRows<Event>(s, ScanEvent, sql, id);
}

void SetFeedback(Store& s, std::string_view id, std::string_view feedback) {
  s.Run([&](Db& db) { db.Run("UPDATE events SET feedback = ? WHERE id = ?", feedback, id); });
}

void SetMerged(Store& s, std::string_view id, std::string_view displayed_id) {
  s.Run([&](Db& db) { db.Run("UPDATE events SET merged_into = ? WHERE id = ?", OptText{displayed_id}, id); });
}

void PutReview(Store& s, const Review& r) {
  s.Run([&](Db& db) {
    db.Run(
        "UPDATE events SET review_kind = ?, review_end_ms = ?, review_open = ?, review_kinds = ?, "
        "review_people = ?, review_groups = ?, review_confidence = ?, merged_count = ?, prev_id = ?, "
        "review_unknown = ? WHERE id = ?",
        r.kind, r.end_ms, r.open, EncodeList(r.kinds), EncodeList(r.people), EncodeList(r.groups),
        static_cast<double>(r.confidence), r.merged_count, OptText{r.prev_id}, r.unknown, r.event.id);
  });
}

std::vector<Review> ListReview(Store& s, const ReviewFilter& f) {
  Where w;
  w.Add(DisplayedCondition(!f.cameras.empty()));
  if (!f.cameras.empty()) w.AddIn("did", f.cameras);
  // People and groups first: they pass over more rows than kinds do.
  AddAnyOf(w, "review_people", f.people);
  AddAnyOf(w, "review_groups", f.groups);
  AddAnyOf(w, "review_kinds", f.kinds);
  if (!f.label.empty()) w.Add("label = ?", f.label);
  if (f.from_ms > 0) w.Add("start_ms >= ?", f.from_ms);
  if (f.to_ms > 0) w.Add("start_ms <= ?", f.to_ms);
  if (f.pinned) w.Add("pinned = ?", int64_t{*f.pinned ? 1 : 0});
  if (!f.before_id.empty()) {
    w.Add("(start_ms, id) < (?, ?)", f.before_ms, f.before_id);
  }
  const int64_t limit = f.limit < 1 ? int64_t{50} : f.limit;
  w.values.emplace_back(limit);
  // A page's rows are made in place, up to the pages the API asks for.
  return ListBoundRows<Review>(s, ScanReview, ReviewSelect() + w.Sql() + " ORDER BY start_ms DESC, id DESC LIMIT ?",
                               w.values, static_cast<size_t>(std::min<int64_t>(limit, kMaxReservedRows)));
}

std::vector<SummaryRow> Summary(Store& s, const std::vector<std::string>& cameras, int64_t from_ms, int64_t to_ms,
                                int64_t width_ms) {
  // SQLite divides by zero to NULL, which would read as bucket 0.
  if (width_ms <= 0) throw Error("store: summary bucket width must be above 0");
  Where w;
  w.values = {from_ms, width_ms, width_ms, from_ms};  // the bucket's, first in the text
  w.Add(DisplayedCondition(true));
  w.Add("start_ms >= ?", from_ms);
  w.Add("start_ms <= ?", to_ms);
  if (!cameras.empty()) w.AddIn("did", cameras);
  // Named, because the planner's statistics favour the index on
  // merged_into, which reads every displayed event's row.
  std::string sql =
      "SELECT ((start_ms - ?) / ?) * ? + ? AS bucket, review_kind, count(*) FROM events INDEXED BY "
      "events_summary" +
      w.Sql() + " GROUP BY bucket, review_kind ORDER BY bucket, review_kind";
  return ListBoundRows<SummaryRow>(
      s,
      [](const Stmt& q) {
        return SummaryRow{q.Int(0), q.Text(1), q.Int(2)};
      },
      sql, w.values);
}

}  // namespace tavrel::store
