#include "vision/gallery/store.h"

#include <openssl/crypto.h>

#include <thread>

#include "base/ids.h"
#include "vision/gallery/labels.h"
#include "vision/gallery/migrate.h"
#include "vision/gallery/queries.h"
#include "vision/gallery/secure_path.h"

namespace tavrel::gallery {
namespace {

constexpr char kReadFailed[] = "gallery: read database failed";
constexpr char kWriteFailed[] = "gallery: write database failed";

// Runs f; any failure becomes the fixed text (the cause may hold values).
template <class F>
decltype(auto) Or(const char* text, F&& f) {
  try {
    return f();
  } catch (const std::exception&) {
    throw Error(text);
  }
}

}  // namespace

Store::Store(const std::filesystem::path& dir, StoreOptions options)
    : dir_(dir),
      extractor_(options.extractor),
      thresholds_(options.thresholds.WithDefaults()),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      log_(std::move(options.log)),
      yield_(options.yield ? std::move(options.yield) : [] { std::this_thread::yield(); }),
      blobs_(dir / "blobs", log_) {}

std::unique_ptr<Store> Store::Open(const std::filesystem::path& dir, std::span<const uint8_t> key,
                                   StoreOptions options) {
  if (key.size() != kKeyBytes) throw Invalid("key must be 32 bytes");
  if (dir.empty()) throw Invalid("empty directory");
  SecurePath(dir, true);
  SecurePath(dir / "blobs", true);
  for (const char* name : {"gallery.db", "gallery.db-wal", "gallery.db-shm"}) SecurePath(dir / name, false);
  std::unique_ptr<Store> s(new Store(dir, std::move(options)));
  s->pool_ = Or("gallery: open database failed", [&] { return std::make_unique<Pool>(dir / "gallery.db"); });
  // A failed open closes what it opened (the destructor's Close) and
  // reports its own failure.
  s->Init(key);
  if (s->extractor_ != nullptr) s->runner_ = std::thread([p = s.get()] { p->Runner(p->stop_.get_token()); });
  return s;
}

void Store::Init(std::span<const uint8_t> key) {
  store::Db& db = pool_->writer();
  Or("gallery: open database failed", [&] { db.Exec("SELECT 1"); });
  bool has_table = Or(kReadFailed, [&] {
    return db.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'keycheck'") != 0;
  });
  bool fresh = true;
  if (has_table) {
    std::optional<std::pair<base::Bytes, base::Bytes>> row = Or(kReadFailed, [&] {
      auto s = db.Query("SELECT salt, tag FROM keycheck WHERE id = 1");
      return s.Step() ? std::optional(std::pair(s.Blob(0), s.Blob(1))) : std::nullopt;
    });
    if (row) {
      Sealer check;
      keys_ = Keyset::Derive(key, row->first, check);
      try {
        check.Open(row->second, {labels::kKeyCheck});
      } catch (const Error&) {
        throw Error(kErrWrongKey);
      }
      fresh = false;
    } else {
      // A key-check table without its row: a first open that stopped before
      // writing it. Only an empty gallery may be keyed afresh; re-keying one
      // with data would make every stored name and vector unreadable.
      bool empty = Or(kReadFailed, [&] {
        return db.QueryInt(
                   "SELECT (SELECT COUNT(*) FROM people) + (SELECT COUNT(*) FROM samples) + "
                   "(SELECT COUNT(*) FROM person_groups)") == 0;
      });
      if (!empty) throw Error(kErrWrongKey);
    }
  }
  gallery::Migrate(db);
  if (fresh) {
    base::Bytes salt = base::RandomBytes(kSaltBytes);
    Sealer check;
    keys_ = Keyset::Derive(key, salt, check);
    std::string_view text = labels::kKeyCheckText;
    base::Bytes tag = check.Seal({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, {labels::kKeyCheck});
    Or(kWriteFailed, [&] { db.Run("INSERT INTO keycheck (id, salt, tag) VALUES (1, ?, ?)", salt, tag); });
  }
  std::lock_guard saved_lock(saved_mu_);
  Or(kReadFailed, [&] {
    auto s = db.Query("SELECT modality, name, version FROM models");
    while (s.Step()) saved_[s.Text(0)] = ModelTag{s.Text(1), s.Text(2)};
  });
  if (extractor_ != nullptr) {
    for (std::string_view m : kModalities) {
      Modality modality(m);
      if (saved_.contains(modality)) continue;
      ModelTag tag = extractor_->Model(modality);
      Or(kWriteFailed, [&] {
        db.Run("INSERT INTO models (modality, name, version) VALUES (?, ?, ?)", modality, tag.name, tag.version);
      });
      saved_[modality] = tag;
    }
  }
  Or(kWriteFailed, [&] { db.Run("UPDATE jobs SET state = ? WHERE state = ?", "queued", "running"); });
  std::vector<std::string> queued = Or(kReadFailed, [&] {
    std::vector<std::string> ids;
    auto s = db.Query("SELECT id FROM jobs WHERE state = ? ORDER BY seq", "queued");
    while (s.Step()) ids.push_back(s.Text(0));
    return ids;
  });
  for (const auto& id : queued) hub_.Open(id);
  // Every referenced name is read before anything is removed: a failed
  // read removes nothing.
  std::vector<std::string> referenced = QueryStrings(db, "SELECT blob FROM samples WHERE blob != ''");
  for (auto& t : QueryStrings(db, "SELECT thumb FROM samples WHERE thumb != ''")) referenced.push_back(std::move(t));
  blobs_.Sweep(referenced);
}

Store::~Store() {
  try {
    Close();
  } catch (const std::exception&) {
    // The result was reported to whoever called Close.
  }
}

void Store::Close() {
  std::call_once(close_once_, [&] {
    closed_ = true;
    // The job runner stops (a running extraction sees the stop) and ends
    // before the hub and the write lock: an item's transaction in progress
    // finishes first.
    stop_.request_stop();
    if (runner_.joinable()) runner_.join();
    hub_.Close();
    std::lock_guard lock(wmu_);
    try {
      if (pool_) pool_->Close();
    } catch (const std::exception&) {
      close_err_ = std::make_exception_ptr(Error("gallery: close database failed"));
    }
    if (keys_) keys_->Cleanse();
    snap_.store(nullptr);
  });
  if (close_err_) std::rethrow_exception(close_err_);
}

void Store::Update(const std::function<void(Wtx&)>& fn) {
  if (closed_) throw Error(kErrClosed);
  std::unique_lock lock(wmu_);
  // Close sets the flag before it waits for this lock, and closes the
  // connection only under it.
  if (closed_) throw Error(kErrClosed);
  Wtx tx(pool_->writer());
  std::optional<store::Transaction> t;
  MapDb([&] { t.emplace(tx.db_); });
  try {
    fn(tx);
  } catch (...) {
    t.reset();  // rollback
    for (auto& h : tx.undo_) h();
    throw;
  }
  try {
    t->Commit();
  } catch (const std::exception& e) {
    t.reset();
    for (auto& h : tx.undo_) h();
    throw DbErr(e);
  }
  for (auto& h : tx.after_) h();
  if (tx.dirty_) snap_.store(nullptr);
  lock.unlock();
  for (auto& h : tx.notified_) h();
  if (tx.dirty_) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard cb_lock(cb_mu_);
      callbacks = callbacks_;
    }
    for (auto& cb : callbacks) cb();
  }
}

void Store::AddChangeCallback(std::function<void()> callback) {
  std::lock_guard lock(cb_mu_);
  callbacks_.push_back(std::move(callback));
}

ModelTag Store::Tag(const Modality& modality) {
  if (extractor_ != nullptr) return extractor_->Model(modality);
  std::lock_guard lock(saved_mu_);
  auto it = saved_.find(modality);
  return it == saved_.end() ? ModelTag{} : it->second;
}

void Store::Checkpoint() {
  bool ok = false;
  try {
    auto s = pool_->writer().Query("PRAGMA wal_checkpoint(TRUNCATE)");
    ok = s.Step() && s.Int(0) == 0;
  } catch (const std::exception&) {
  }
  if (!ok) Log("gallery: WAL checkpoint incomplete");
}

Job Store::GetJob(const std::string& id) {
  Reader r = Read();
  return gallery::GetJob(*r, id);
}

Subscription Store::Subscribe(const std::string& job_id) {
  if (auto sub = hub_.Subscribe(job_id)) return std::move(*sub);
  auto finished = [&]() -> std::optional<Job> {
    try {
      Job j = GetJob(job_id);
      if (j.Finished()) return j;
    } catch (const Error&) {
    }
    return std::nullopt;
  };
  std::optional<Job> job = finished();
  if (!job) {
    // The job may have been queued between the two looks.
    if (auto sub = hub_.Subscribe(job_id)) return std::move(*sub);
    job = finished();
    if (!job) return Subscription();
  }
  Event done;
  done.type = "done";
  done.job = std::make_shared<const Job>(std::move(*job));
  if (auto sub = hub_.Deliver({done})) return std::move(*sub);
  return Subscription();
}

}  // namespace tavrel::gallery
