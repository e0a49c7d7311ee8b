// The gallery's SQLite connections: one writer, used only under the store's
// write lock, and up to kMaxReaders readers lent out one task at a time.
// WAL lets the readers run while the writer holds a transaction open.
//
// Thread-safe. Close waits until every lent reader is back, so nothing reads
// through a closed connection (and the store may wipe its keys afterwards).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "store/db.h"

namespace tavrel::gallery {

class Pool;

// One lent reader; given back when destroyed.
class Reader {
 public:
  Reader(Reader&& other) noexcept : pool_(other.pool_), db_(std::move(other.db_)) { other.pool_ = nullptr; }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();
  store::Db& operator*() const { return *db_; }
  store::Db* operator->() const { return db_.get(); }

 private:
  friend class Pool;
  Reader(Pool* pool, std::unique_ptr<store::Db> db) : pool_(pool), db_(std::move(db)) {}
  Pool* pool_;
  std::unique_ptr<store::Db> db_;
};

class Pool {
 public:
  // Most readers at once; more callers wait for one to come back.
  static constexpr size_t kMaxReaders = 8;

  // Opens the writer with the gallery's settings (busy 10 s, WAL,
  // synchronous NORMAL, foreign keys, secure_delete). Throws store::DbError.
  explicit Pool(const std::filesystem::path& path);
  ~Pool();

  // The writer; the caller holds the store's write lock.
  store::Db& writer() { return *writer_; }
  // A reader, opened when none is idle. Throws kErrClosed after Close.
  Reader Read();
  // Waits for lent readers, then closes every connection. A second call
  // does nothing. Throws store::DbError when a connection will not close.
  void Close();

 private:
  friend class Reader;
  void GiveBack(std::unique_ptr<store::Db> db);

  std::filesystem::path path_;
  std::unique_ptr<store::Db> writer_;
  std::mutex mu_;  // guards idle_, lent_, closed_
  std::condition_variable changed_;
  std::vector<std::unique_ptr<store::Db>> idle_;
  size_t lent_ = 0;
  bool closed_ = false;
};

}  // namespace tavrel::gallery
