// Event review: the merged view of events that the reviewer writes and the
// app lists as displayed events.
//
// A row is displayed when merged_into is empty and its review kind is set
// (PutReview sets it, even to empty text). The engine's PutEvent never
// touches these columns and nothing here touches the engine's. See
// store.h for threading and errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/events.h"
#include "store/store.h"

namespace tavrel::store {

struct Review {
  Event event = {};
  std::string merged_into = {};
  std::string kind = {};  // review_kind
  int64_t end_ms = 0;
  bool open = false;
  std::vector<std::string> kinds = {};
  std::vector<std::string> people = {};  // per_ ids
  int64_t unknown = 0;                   // people nobody recognised
  std::vector<std::string> groups = {};
  float confidence = 0;
  int64_t merged_count = 0;
  std::string prev_id = {};
  std::string feedback = {};  // JSON text, written by SetFeedback only
};

// Empty lists and texts, zero times and an absent pin state set no
// condition. A list matches a displayed event holding any of its values
// (whole elements only). The cursor applies only with a before_id.
struct ReviewFilter {
  std::vector<std::string> cameras = {};
  std::vector<std::string> kinds = {};
  std::vector<std::string> people = {};
  std::vector<std::string> groups = {};
  std::string label = {};
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  std::optional<bool> pinned = std::nullopt;
  int64_t before_ms = 0;
  std::string before_id = {};
  int64_t limit = 0;  // below 1 counts as 50
};

struct SummaryRow {
  int64_t bucket_ms = 0;
  std::string kind = {};
  int64_t count = 0;
};

// Any row with its review columns. kErrNotFound.
Review ReviewOf(Store& s, std::string_view id);
// The camera's displayed event starting at or before at_ms, other than
// except_id, with the greatest (start_ms, id). kErrNotFound.
Review LatestDisplayed(Store& s, std::string_view did, int64_t at_ms, std::string_view except_id);
// The row and the rows merged into it, by (start_ms, id) ascending.
std::vector<Event> Members(Store& s, std::string_view id);

// These three change nothing, and report nothing, for a missing row.
void SetFeedback(Store& s, std::string_view id, std::string_view feedback);
// An empty displayed_id stores NULL: the row is merged into nothing.
void SetMerged(Store& s, std::string_view id, std::string_view displayed_id);
// Writes the review columns of r.event.id, except merged_into and feedback.
void PutReview(Store& s, const Review& r);

// Displayed events, newest first by (start_ms, id).
std::vector<Review> ListReview(Store& s, const ReviewFilter& f);
// Displayed events with from_ms <= start_ms <= to_ms (of the cameras, when
// any), counted per kind and bucket of width_ms starting at from_ms;
// ordered by bucket, then kind. Throws when width_ms is not above 0.
std::vector<SummaryRow> Summary(Store& s, const std::vector<std::string>& cameras, int64_t from_ms, int64_t to_ms,
                                int64_t width_ms);

}  // namespace tavrel::store
