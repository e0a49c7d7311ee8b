#include "vision/gallery/migrate.h"

namespace tavrel::gallery {
namespace {

constexpr char kFailed[] = "gallery: schema migration failed";

}  // namespace

void Migrate(store::Db& db, std::span<const store::Migration> migrations) {
  int64_t version = 0;
  try {
    db.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    version = db.QueryInt("SELECT MAX(version) FROM schema_version").value_or(0);
  } catch (const std::exception&) {
    throw Error(kFailed);
  }
  if (version > static_cast<int64_t>(migrations.size()))
    throw Error("gallery: database was written by a newer version");
  try {
    for (size_t i = static_cast<size_t>(version); i < migrations.size(); ++i) {
      store::Transaction tx(db);
      db.Exec(migrations[i].sql);
      db.Run("DELETE FROM schema_version");
      db.Run("INSERT INTO schema_version (version) VALUES (?)", static_cast<int64_t>(i + 1));
      tx.Commit();
    }
    if (db.QueryInt("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", "samples", "guided_view") == 0) {
      db.Exec("ALTER TABLE samples ADD COLUMN guided_view TEXT NOT NULL DEFAULT ''");
    }
  } catch (const std::exception&) {
    throw Error(kFailed);
  }
}

}  // namespace tavrel::gallery
