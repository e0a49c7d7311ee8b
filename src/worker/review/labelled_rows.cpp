#include "worker/review/labelled_rows.h"

namespace tavrel::worker {

bool IsPersonKind(std::string_view kind) {
  return kind == "person_any" || kind == "person_known" || kind == "person_unknown";
}

void ApplyLabel(store::Event& row, const store::TrackLabel& tag, const GroupsOf& groups_of) {
  if (tag.verdict == "person") {
    row.kind = "person_known";
    row.person_id = tag.person_id;
    row.group_ids = groups_of ? groups_of(tag.person_id) : std::vector<std::string>();
    return;
  }
  if (tag.verdict == "unknown") row.kind = "person_unknown";
  row.person_id.clear();
  row.group_ids.clear();
}

TaggedRows LabelledRows(store::Store& s, std::vector<store::Event> rows, const GroupsOf& groups_of) {
  std::vector<std::string> ids;
  for (const store::Event& row : rows) {
    if (IsPersonKind(row.kind)) ids.push_back(row.id);
  }
  TaggedRows out;
  if (!ids.empty()) {
    try {
      out.tags = store::TrackLabels(s, ids);
    } catch (const std::exception&) {
      // The rows stay as recognition left them.
    }
  }
  out.rows = std::move(rows);
  if (out.tags.empty()) return out;
  // The map holds only the ids of person rows.
  for (store::Event& row : out.rows) {
    if (auto it = out.tags.find(row.id); it != out.tags.end()) ApplyLabel(row, it->second, groups_of);
  }
  return out;
}

}  // namespace tavrel::worker
