#include "store/migrate.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "base/error.h"

namespace tavrel::store {
namespace {

constexpr std::string_view kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

struct ColumnRepair {
  std::string_view table;
  std::string_view column;
  std::string_view statement;
};

// Columns an older build could have left out after its last migration.
constexpr ColumnRepair kColumnRepairs[] = {
    {"cameras", "enabled_at", "ALTER TABLE cameras ADD COLUMN enabled_at INTEGER NOT NULL DEFAULT 0"},
    {"grants", "share_id", "ALTER TABLE grants ADD COLUMN share_id TEXT NOT NULL DEFAULT ''"},
};

// The per-lock tuning records have no migration file of their own; the
// table is made here so the file count stays what older builds expect.
constexpr std::string_view kLockTuning = R"sql(
CREATE TABLE IF NOT EXISTS lock_tuning (
  lock_id TEXT PRIMARY KEY,
  base_sensitivity TEXT NOT NULL DEFAULT '',
  sensitivity TEXT NOT NULL DEFAULT '',
  steps INTEGER NOT NULL DEFAULT 0,
  floor INTEGER NOT NULL DEFAULT 0,
  tuned_ms INTEGER NOT NULL DEFAULT 0,
  history TEXT NOT NULL DEFAULT '[]'
))sql";

std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t StoredVersion(Db& db) {
  std::string value = db.QueryText("SELECT value FROM meta WHERE key = ?", "schema_version").value_or("");
  if (value.empty()) return 0;
  auto v = ParseDecimal(value);
  if (!v) throw Error(fmt::format("bad schema_version \"{}\"", value));
  return *v;
}

void EnsureRepairs(Db& db) {
  for (const auto& r : kColumnRepairs) {
    int64_t n = db.QueryInt("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", r.table, r.column).value_or(0);
    if (n != 0) continue;
    try {
      db.Exec(r.statement);
    } catch (const std::exception& e) {
      throw Wrap(fmt::format("add {}.{}", r.table, r.column), e);
    }
  }
  db.Exec(kLockTuning);
}

}  // namespace

void ApplyMigrations(Db& db, std::span<const Migration> migrations) {
  db.Exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  int64_t version = StoredVersion(db);
  int64_t known = static_cast<int64_t>(migrations.size());
  if (version > known) {
    throw Error(fmt::format("database has schema {}, this build knows {}: it was written by a newer version",
                            version, known));
  }
  int64_t count = 0;
  for (const Migration& m : migrations) {
    ++count;
    std::string_view base = m.path.substr(m.path.rfind('/') + 1);
    auto number = ParseDecimal(base.substr(0, base.find('_')));
    if (!number || *number != count) throw Error(fmt::format("migration {} is out of sequence", m.path));
    if (count <= version) continue;

    Transaction tx(db);
    try {
      db.Exec(m.sql);
      db.Run(kUpsertMeta, "schema_version", std::to_string(count));
    } catch (const std::exception& e) {
      throw Wrap(m.path, e);
    }
    tx.Commit();
  }
}

void Migrate(Db& db) {
  ApplyMigrations(db, EmbeddedMigrations());
  EnsureRepairs(db);
}

}  // namespace tavrel::store
