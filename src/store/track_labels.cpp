#include "store/track_labels.h"

namespace tavrel::store {
namespace {

bool NoLabelTable(const std::exception& e) {
  return std::string_view(e.what()).find("no such table: track_labels") != std::string_view::npos;
}

}  // namespace

void ForgetPersonLabels(Db& db, std::string_view person_id) {
  try {
    db.Run("DELETE FROM track_labels WHERE person_id = ?", person_id);
  } catch (const std::exception& e) {
    if (!NoLabelTable(e)) throw;
  }
  try {
    db.Run("UPDATE track_labels SET was_person_id = NULL WHERE was_person_id = ?", person_id);
  } catch (const std::exception& e) {
    if (!NoLabelTable(e)) throw;
  }
}

void ForgetPersonLabels(Store& s, std::string_view person_id) {
  s.Run([&](Db& db) { ForgetPersonLabels(db, person_id); });
}

}  // namespace tavrel::store
