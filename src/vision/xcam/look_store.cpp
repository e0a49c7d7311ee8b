#include "vision/xcam/look_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "store/db.h"
#include "store/secure.h"
#include "vision/xcam/errors.h"
#include "vision/xcam/look_record.h"

namespace tavrel::xcam {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tracks (
  id TEXT PRIMARY KEY,
  camera TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  person TEXT NOT NULL DEFAULT '',
  stranger INTEGER NOT NULL DEFAULT 0,
  tagged INTEGER NOT NULL DEFAULT 0,
  enrolled INTEGER NOT NULL DEFAULT 0,
  "by" TEXT NOT NULL DEFAULT '',
  samples INTEGER NOT NULL DEFAULT 0,
  data BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS tracks_start ON tracks (start_ms);
CREATE INDEX IF NOT EXISTS tracks_person ON tracks (person);
)sql";

constexpr const char* kUpsert =
    "INSERT INTO tracks (id, camera, start_ms, end_ms, person, stranger, tagged, enrolled, \"by\", samples, data) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET camera = excluded.camera, "
    "start_ms = excluded.start_ms, end_ms = excluded.end_ms, person = excluded.person, "
    "stranger = excluded.stranger, tagged = excluded.tagged, enrolled = excluded.enrolled, \"by\" = excluded.\"by\", "
    "samples = excluded.samples, data = excluded.data";

// Unnamed tracks keep few looks (they only feed the graph and unnamed
// pools); named and stranger tracks keep more to learn from.
constexpr size_t kUnnamedSamples = 3;
constexpr size_t kNamedSamples = 8;

// Unix milliseconds, floored so instants before 1970 stay on their side of
// a bound.
int64_t Ms(int64_t ns) { return ns / 1'000'000 - (ns % 1'000'000 < 0 ? 1 : 0); }

fs::path ModelsPath(const fs::path& dir) { return dir / "look.models"; }

// The directory must be a real one: a symbolic link planted in its place
// would move the store (and the chmod of its target) elsewhere.
void MakeDir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    throw Error("xcam: " + dir.string() + " is not a directory");
  }
  store::SecureDir(dir);
}

}  // namespace

TrackStore::TrackStore(fs::path dir, std::unique_ptr<store::Db> db, std::span<const uint8_t> gallery_key)
    : dir_(std::move(dir)), db_(std::move(db)), key_(gallery_key, look_labels::kTracks) {}

TrackStore::~TrackStore() {
  try {
    Close();
  } catch (const std::exception& e) {
    // The connection is freed by the Db's own destructor.
    log::Warn("xcam: close look store", {{"err", e.what()}});
  }
}

std::unique_ptr<TrackStore> TrackStore::Open(const fs::path& dir, std::span<const uint8_t> gallery_key) {
  if (gallery_key.empty()) throw Error(kErrNoKey);
  MakeDir(dir);
  const fs::path db_path = dir / "look.db";
  store::SecureFile(db_path, true);
  for (const char* journal : {"look.db-wal", "look.db-shm"}) store::SecureFile(dir / journal, false);
  // A failure below closes the connection again as db goes out of scope.
  std::unique_ptr<store::Db> db = store::Db::Open(db_path);
  // secure_delete overwrites deleted rows; NORMAL is safe in WAL mode (a
  // crash loses at most the last commits, never consistency).
  db->Exec("PRAGMA busy_timeout = 5000; PRAGMA secure_delete = ON; PRAGMA synchronous = NORMAL;");
  db->Exec(kSchema);
  return std::unique_ptr<TrackStore>(new TrackStore(dir, std::move(db), gallery_key));
}

void TrackStore::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return;
  std::unique_ptr<store::Db> db = std::move(db_);
  key_.Cleanse();
  db->Close();
}

store::Db& TrackStore::DbLocked() {
  if (!db_) throw Error(kErrStoreClosed);
  return *db_;
}

void TrackStore::Put(const Track& t) {
  std::lock_guard lock(mu_);
  PutLocked(t);
}

void TrackStore::PutLocked(const Track& t) {
  store::Db& db = DbLocked();
  Track c = t;
  const size_t keep = c.Labelled() ? kNamedSamples : kUnnamedSamples;
  if (c.samples.size() > keep) c.samples = Spread(std::move(c.samples), keep);
  const int64_t samples = int64_t(c.samples.size());
  const int64_t start_ms = Ms(c.start_ns), end_ms = Ms(c.end_ns);
  const std::string plain = PackTrack(std::move(c));
  const base::Bytes sealed = key_.Seal(base::AsBytes(plain), t.id);
  db.Run(kUpsert, t.id, t.camera, start_ms, end_ms, t.person, t.stranger, t.tagged, t.enrolled, t.by, samples, sealed);
}

Track TrackStore::OpenRecordLocked(std::string_view id, std::span<const uint8_t> sealed) const {
  base::Bytes plain = key_.Open(sealed, id);
  return UnpackTrack(base::AsText(plain));
}

std::optional<Track> TrackStore::ReadLocked(std::string_view id) {
  std::optional<base::Bytes> sealed;
  {
    store::Stmt s = DbLocked().Query("SELECT data FROM tracks WHERE id = ?", id);
    if (s.Step()) sealed = s.Blob(0);
  }
  if (!sealed) return std::nullopt;
  return OpenRecordLocked(id, *sealed);
}

bool TrackStore::Relabel(std::string_view id, std::string_view person, bool stranger) {
  std::lock_guard lock(mu_);
  std::optional<Track> t = ReadLocked(id);
  if (!t) return false;
  t->person = person;
  t->stranger = stranger;
  t->tagged = stranger || !person.empty();
  PutLocked(*t);
  return true;
}

bool TrackStore::Unlabel(std::string_view id) { return Relabel(id, "", false); }

Track TrackStore::Teach(std::string_view person, std::span<const Sample> samples, std::span<const float> gait,
                        const Track& t) {
  std::lock_guard lock(mu_);
  DbLocked();
  Track out = t;
  try {
    if (std::optional<Track> stored = ReadLocked(t.id)) out = std::move(*stored);
  } catch (const store::DbError&) {
    throw;
  } catch (const Error&) {
    // A record that does not open or decode: the given track stands in.
  }
  out.person = person;
  out.stranger = false;
  out.tagged = true;
  out.open = false;
  for (const Sample& s : samples) {
    std::erase_if(out.samples, [&](const Sample& old) { return old.at_ns == s.at_ns; });
  }
  out.samples.insert(out.samples.end(), samples.begin(), samples.end());
  std::stable_sort(out.samples.begin(), out.samples.end(),
                   [](const Sample& a, const Sample& b) { return a.at_ns < b.at_ns; });
  if (out.gait.empty()) out.gait.assign(gait.begin(), gait.end());
  if (out.samples.size() > kNamedSamples) out.samples = Spread(std::move(out.samples), kNamedSamples);
  PutLocked(out);
  return out;
}

void TrackStore::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  DbLocked().Run("DELETE FROM tracks WHERE id = ?", id);
}

std::vector<Track> TrackStore::Since(int64_t from_ns) {
  std::lock_guard lock(mu_);
  std::vector<Track> out;
  // Each record is opened as it is read: no copy of the whole range is
  // held besides the tracks.
  store::Stmt s = DbLocked().Query("SELECT id, data FROM tracks WHERE start_ms >= ? ORDER BY start_ms", Ms(from_ns));
  while (s.Step()) {
    // Both in place, valid until the next step.
    const std::string_view id = s.TextView(0);
    const std::span<const uint8_t> sealed = s.BlobView(1);
    try {
      out.push_back(OpenRecordLocked(id, sealed));
    } catch (const Error&) {
      // Damaged, moved or foreign records are not the household's tracks.
    }
  }
  return out;
}

TrackCounts TrackStore::Counts(int64_t from_ns) {
  std::lock_guard lock(mu_);
  store::Stmt s = DbLocked().Query(
      "SELECT COUNT(*), COALESCE(SUM(person != '' OR stranger != 0), 0) FROM tracks WHERE start_ms >= ?", Ms(from_ns));
  TrackCounts c;
  if (s.Step()) c = {s.Int(0), s.Int(1)};
  return c;
}

int64_t TrackStore::Prune(int64_t before_ns, const std::optional<std::set<std::string>>& people) {
  std::lock_guard lock(mu_);
  store::Db& db = DbLocked();
  store::Transaction tx(db);
  int64_t removed = db.Run("DELETE FROM tracks WHERE start_ms < ?", Ms(before_ns));
  if (people) {
    std::vector<std::string> gone;
    {
      store::Stmt s = db.Query("SELECT DISTINCT person FROM tracks WHERE person != ''");
      while (s.Step()) {
        std::string p = s.Text(0);
        if (!people->contains(p)) gone.push_back(std::move(p));
      }
    }
    for (const std::string& p : gone) removed += db.Run("DELETE FROM tracks WHERE person = ?", p);
  }
  tx.Commit();
  return removed;
}

int64_t TrackStore::StripOld(int64_t before_ns) {
  std::lock_guard lock(mu_);
  store::Db& db = DbLocked();
  std::vector<std::pair<std::string, base::Bytes>> rows;
  {
    store::Stmt s =
        db.Query("SELECT id, data FROM tracks WHERE start_ms < ? AND person = '' AND stranger = 0 AND samples > 0",
                 Ms(before_ns));
    while (s.Step()) rows.emplace_back(s.Text(0), s.Blob(1));
  }
  std::vector<Track> stripped;
  for (const auto& [id, sealed] : rows) {
    try {
      Track t = OpenRecordLocked(id, sealed);
      t.samples.clear();
      t.gait.clear();
      stripped.push_back(std::move(t));
    } catch (const Error&) {
      // Left for Prune to remove when it ages out.
    }
  }
  // The rows were read and are written under the one lock, so each is still
  // unnamed when its stripped record replaces it.
  store::Transaction tx(db);
  for (const Track& t : stripped) PutLocked(t);
  tx.Commit();
  return int64_t(stripped.size());
}

void TrackStore::SaveModels(std::span<const uint8_t> gallery_key, const Saved& s) {
  base::Bytes sealed = SealModels(gallery_key, s);
  std::lock_guard lock(mu_);
  DbLocked();
  base::WriteFileAtomic(ModelsPath(dir_), base::AsText(sealed));
}

std::optional<Saved> TrackStore::LoadModels(std::span<const uint8_t> gallery_key) {
  std::optional<std::string> sealed;
  {
    std::lock_guard lock(mu_);
    DbLocked();
    sealed = base::ReadInside(dir_, "look.models", kMaxModelsFile);
    if (!sealed) {
      struct stat st {};
      const fs::path path = ModelsPath(dir_);
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw Error("xcam: read models file: " + std::string(std::strerror(errno)));
      }
      if (!S_ISREG(st.st_mode)) throw Error("xcam: models file is not a regular file");
      if (uint64_t(st.st_size) > kMaxModelsFile) throw Error("xcam: models file too large");
      throw Error("xcam: read models file failed");
    }
  }
  return OpenModels(gallery_key, base::AsBytes(*sealed));
}

void TrackStore::Erase() {
  std::lock_guard lock(mu_);
  store::Db& db = DbLocked();
  db.Run("DELETE FROM tracks");
  try {
    db.Exec("VACUUM");
  } catch (const store::DbError& e) {
    log::Warn("xcam: vacuum look store", {{"err", e.what()}});
  }
  // The journal still holds the pages of every deleted row: copy the
  // current pages back and cut it to nothing.
  bool checkpointed = false;
  {
    store::Stmt s = db.Query("PRAGMA wal_checkpoint(TRUNCATE)");
    checkpointed = s.Step() && s.Int(0) == 0;
  }
  std::error_code ec;
  fs::remove(ModelsPath(dir_), ec);
  if (ec) throw Error::Detailed(kErrModelsNotErased, ": " + ec.message());
  if (!checkpointed) throw Error("xcam: erased tracks are still in the journal");
}

}  // namespace tavrel::xcam
