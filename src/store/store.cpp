#include "store/store.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "store/migrate.h"
#include "store/secure.h"

namespace tavrel::store {
namespace {

namespace fs = std::filesystem;

fs::path AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  fs::path p(v);
  // A relative value is invalid and ignored, as the base-directory rules
  // say: it would resolve against whatever the working directory is.
  return p.is_absolute() ? p : fs::path();
}

fs::path HomeDir() {
  if (fs::path home = AbsoluteEnv("HOME"); !home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    fs::path p(pw->pw_dir);
    if (p.is_absolute()) return p;
  }
  return {};
}

}  // namespace

fs::path DefaultDir() {
  if (fs::path config = AbsoluteEnv("XDG_CONFIG_HOME"); !config.empty()) return config / "tavrel";
  if (fs::path home = HomeDir(); !home.empty()) return home / ".config" / "tavrel";
  throw Error("store: cannot determine the user's configuration directory");
}

Store::Store(fs::path dir, std::unique_ptr<Db> db) : dir_(std::move(dir)), db_(std::move(db)) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::Open(const fs::path& dir) {
  SecureDir(dir);
  fs::path path = dir / "tavrel.db";
  SecureFile(path, true);
  try {
    auto db = Db::Open(path);
    Migrate(*db);
    // The migrations read the whole schema and every table they touched:
    // pages a hub at rest would otherwise keep for good.
    db->Exec("PRAGMA shrink_memory");
    return std::unique_ptr<Store>(new Store(dir, std::move(db)));
  } catch (const std::exception& e) {
    throw Wrap(fmt::format("store: migrate {}", path.string()), e);
  }
}

void Store::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return;
  // The store is closed for its callers even when the connection reports
  // an error; the Db frees it as soon as it can.
  std::unique_ptr<Db> db = std::move(db_);
  db->Close();
}

Db& Store::Conn() {
  if (!db_) throw Error("store: closed");
  return *db_;
}

std::string Store::Meta(std::string_view key) {
  return Run([&](Db& db) { return db.QueryText("SELECT value FROM meta WHERE key = ?", key).value_or(""); });
}

void SetMetaIn(Db& db, std::string_view key, std::string_view value) {
  db.Run("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value", key,
         value);
}

void Store::SetMeta(std::string_view key, std::string_view value) {
  Run([&](Db& db) { SetMetaIn(db, key, value); });
}

void Store::SetMetas(const std::vector<std::pair<std::string, std::string>>& values) {
  Tx([&](Db& db) {
    for (const auto& [key, value] : values) SetMetaIn(db, key, value);
  });
}

void Wipe(const fs::path& dir) {
  static constexpr std::string_view kEntries[] = {
      "identity.json", "tls.key",      "tls.crt",      "tls.key.tmp",    "tls.crt.tmp",   "session.json",
      "cloud.json",    "tavrel.db",
      "tavrel.db-wal", "tavrel.db-shm", "tavrel.db-journal", "identity.key", "snapshot.key", "gallery.key",
      "providers.key", "gallery",      "people",       "uploads",        "unknown",       "references",
      "events",        "Recordings",   "Events",       "admin-journal.jsonl", "miot-spec",
  };
  std::string failures;
  for (std::string_view name : kEntries) {
    std::error_code ec;
    fs::path path = dir / fs::path(name);
    fs::remove_all(path, ec);
    if (ec) {
      if (!failures.empty()) failures += '\n';
      failures += fmt::format("remove {}: {}", path.string(), ec.message());
    }
  }
  if (!failures.empty()) throw Error(failures);
}

}  // namespace tavrel::store
