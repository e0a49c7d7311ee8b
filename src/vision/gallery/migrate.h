// The gallery database's schema: three migrations, each one transaction,
// the version in schema_version, then the repair of samples.guided_view,
// which belongs to no migration.
#pragma once

#include <span>

#include "store/db.h"
#include "store/migrate.h"

namespace tavrel::gallery {

// The files of migrations/, compiled in, in order.
std::span<const store::Migration> EmbeddedMigrations();

// Brings db up to the schema of this build. Throws Error "gallery: database
// was written by a newer version" (nothing touched) or "gallery: schema
// migration failed" (the migration in progress rolled back, earlier ones
// kept). Runs on the writer connection, outside any transaction.
void Migrate(store::Db& db, std::span<const store::Migration> migrations = EmbeddedMigrations());

}  // namespace tavrel::gallery
