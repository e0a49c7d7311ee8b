// The schema runner: applies the embedded migration files in order, one
// transaction each, recording the last in meta.schema_version, then the
// repairs that bring an older schema's stray gaps up to date.
#pragma once

#include <span>
#include <string_view>

#include "store/db.h"

namespace tavrel::store {

struct Migration {
  std::string_view path;  // "migrations/001_init.sql"
  std::string_view sql;
};

// The files compiled into the program, sorted by path.
std::span<const Migration> EmbeddedMigrations();

// Applies the files of migrations that db lacks, each in its own
// transaction. Throws with the texts callers show ("database has schema 27,
// this build knows 26: ...").
void ApplyMigrations(Db& db, std::span<const Migration> migrations);

// ApplyMigrations of the embedded files, then the repairs.
void Migrate(Db& db);

}  // namespace tavrel::store
