// The event reviewer: merges the engine's per-track event rows into the
// displayed events viewers see. A new row joins the latest displayed event
// of its camera or becomes one of its own; each displayed event's merged
// view (kinds, people, groups, unrecognised people, end, open, confidence)
// is recomputed into the review columns of its row; very short single-row
// events nothing acted on are deleted; recording is told the times of each
// displayed event; and "new", "update" and "end" go to the viewers' state
// hub. It also builds a displayed event's JSON (ReviewJSON) and answers the
// engine's push-group question.
//
// One reviewer per worker. It starts no thread: the worker runs Tick every
// kHeldEvery on its periodic timer, for events whose first publication is
// held back.
//
// Threads: every method may be called from any task. mu_ serialises every
// recompute and relabelling and guards said_ and pending_; it is held across
// the store reads and writes of that step, recording's update and the hub's
// publication. Lock order: the engine's observation lock (Observe runs
// under it, through the event tee) -> mu_ -> recording's and the state
// hub's locks. The reviewer never calls back into the engine or the tee;
// the option callbacks run under mu_ and must not wait for another task or
// call the reviewer (fired may take only a lock never held across a
// callback, as the engine's state lock). Alert, PushGroup and ReviewJSON
// take no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/event_json.h"
#include "base/clock.h"
#include "base/json_fwd.h"
#include "store/review.h"
#include "store/store.h"
#include "worker/recorder/recording_tee.h"
#include "worker/review/labelled_rows.h"
#include "worker/review/picture_version.h"

namespace tavrel::recording {
struct Event;
}
namespace tavrel::analysis {
struct PushGroup;
}

namespace tavrel::worker {

class GrantView;

// A new row joins the latest displayed event when it starts at most this
// long after that event's end...
inline constexpr int64_t kMergeGapMs = 10'000;
// ...and less than this long after that event's start.
inline constexpr int64_t kMergeSpanMs = 300'000;
// An open displayed event is first published once it is this old.
inline constexpr int64_t kHoldMs = 1'000;
// A closed single-row event shorter than this may be deleted.
inline constexpr int64_t kShortEventMs = 1'000;
// Above this many entries, the ended entries of said_ are purged.
inline constexpr size_t kSaidLimit = 10'000;

struct ReviewerOptions {
  store::Store* store = nullptr;     // required: events, review columns, tags, action runs
  base::Clock* clock = nullptr;      // required: the age of held events
  std::filesystem::path data_dir{};  // the event pictures (dropping, thumb versions)
  EventHub* hub = nullptr;           // the viewers' state hub; none: nothing is published
  // Recording, while it runs: the displayed event's times (hold the ring,
  // cut the clip once closed), and a dropped event's hold, clip work and
  // clips to forget. Each empty, or doing nothing, while recording is off
  // (the worker passes the running manager's EventUpdate and DeleteEvent,
  // read through Recorder::Manager at each call).
  std::function<void(const recording::Event& ev)> event_update{};
  std::function<void(const std::string& event_id)> delete_event{};
  // Sets the object's "clip" from its "id"; empty: {"available": false,
  // "state": "none"}.
  std::function<void(json::Json& event)> with_clip{};
  analysis::NameOf camera_name{};  // display names; empty: none
  analysis::NameOf person_name{};
  GroupsOf groups_of{};  // the gallery's groups of a tagged person
  // The lock object {id, name, deleted} of a lock event kind and its label;
  // null for other kinds. Empty: always null.
  std::function<json::Json(std::string_view kind, std::string_view label)> lock_of_event{};
  // Whether the engine fired a rule for the event (its Fired is not
  // empty). Such an event is never dropped as too short, even before its
  // action runs are recorded (they are written asynchronously). Empty:
  // none fired.
  std::function<bool(const std::string& event_id)> fired{};
};

// The merged view of a displayed event's members, as tagged (LabelledRows),
// written into r's review fields (kind, kinds, people, groups, unknown, end,
// open, confidence, merged count). Rows tagged "not_a_person" count only
// for end, open, confidence, the merged count and, when every member is so
// tagged, the kinds (such a tag keeps the row's kind). Pure.
void MergeRows(store::Review& r, const TaggedRows& members);
// The largest number of unrecognised people seen at once among the rows
// (person rows without a person; while someone is named, a "person_any"
// row counts only when it overlaps another person row). Pure.
int64_t Unrecognised(const std::vector<store::Event>& rows);

class Reviewer final : public EventReviewer {
 public:
  static constexpr base::Millis kHeldEvery{250};

  explicit Reviewer(ReviewerOptions options);
  Reviewer(const Reviewer&) = delete;
  Reviewer& operator=(const Reviewer&) = delete;

  // A row was written (by the engine, or its picture changed): merges a
  // row new to review, then recomputes its displayed event. A row that
  // cannot be read, and any store failure, ends it silently.
  void Observe(const std::string& event_id) override;
  // Republishes the row's displayed event ("update") with "alert" set to
  // alert; nothing when either cannot be read. Changes no state.
  void Alert(const std::string& event_id, const json::Json& alert) override;
  // Recomputes the displayed event after the owner's tags changed, stores
  // and publishes it ("update") and returns it; never drops, holds or
  // tells recording. Throws the store's error (kErrNotFound for a missing
  // row); with no members gives the row as read and writes nothing.
  store::Review Relabelled(const std::string& displayed_id);
  // The engine's push group of a row: its displayed event's id and people
  // (none when they cannot be read).
  analysis::PushGroup PushGroup(const store::Event& row);
  // The displayed event as the API and the state hub show it; with a view,
  // redacted for that shared viewer and never with feedback. Never throws
  // for any row content.
  json::Json ReviewJSON(const GrantView* view, const store::Review& r) const;
  // The owner's ReviewJSON as its compact text, byte for byte, written
  // without the object, for pages of many events. with_clip is given an
  // object of the event's "id" alone and its "clip" is taken.
  std::string ReviewText(const store::Review& r) const;
  // ReviewText appended to out, which a page's text is written into.
  void AppendReviewText(std::string& out, const store::Review& r) const;
  // One round of held events: recomputes each, with no lock held between.
  void Tick();

 private:
  // Merges a row new to review into the camera's latest displayed event,
  // or makes it one continuing that event, and recomputes; false when it
  // stands on its own (the caller recomputes it).
  bool JoinsLatest(const store::Review& row);
  // False only when the displayed row does not exist (any other failure
  // ends the step silently).
  bool Recompute(const std::string& id, const std::string& prev_id = {});
  // A row merged into an event that is gone (dropped as it was merged)
  // becomes a displayed event of its own rather than vanish.
  void Unmerge(const std::string& id);
  // mu_ held: deletes the event, its pictures and its recording.
  void DropLocked(const std::string& id);
  // Sends a displayed event's object with the operation; a refusal is
  // logged at debug level. Under mu_ for the callers that change said_;
  // Alert publishes without it.
  void Publish(std::string_view op, const json::Json& event);
  // mu_ held: a closed single-row event too short to keep that nothing
  // acted on (no rule fired, no action run read).
  bool DroppableLocked(const store::Review& r, size_t members, int said);

  ReviewerOptions opts_;
  const PictureVersions versions_{opts_.data_dir};  // the thumb links' versions
  std::mutex mu_;
  // Guarded by mu_: per displayed event, 1 after "new", 2 after "end".
  std::unordered_map<std::string, int> said_;
  std::set<std::string> pending_;  // guarded by mu_: first publication held back
};

}  // namespace tavrel::worker
