// The write transaction handed to Store::Update's function: the writer
// connection inside BEGIN IMMEDIATE, and the hooks that run after it.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "vision/gallery/db_errors.h"

namespace tavrel::gallery {

class Wtx {
 public:
  using Hook = std::function<void()>;
  explicit Wtx(store::Db& db) : db_(db) {}

  // The connection, for reads inside the transaction.
  store::Db& db() { return db_; }
  // Runs one statement; returns the rows changed. Failures through DbErr.
  template <class... A>
  int64_t Exec(std::string_view sql, const A&... args) {
    return MapDb([&] { return db_.Run(sql, args...); });
  }

  // The write changes what matching sees: the cached snapshot is dropped and
  // the change callbacks run.
  void MarkDirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // After the commit, under the write lock (remove files of deleted rows).
  void After(Hook h) { after_.push_back(std::move(h)); }
  // After a failed transaction's rollback (remove files it wrote).
  void Undo(Hook h) { undo_.push_back(std::move(h)); }
  // After the commit, once the write lock is released (publish events).
  void Notified(Hook h) { notified_.push_back(std::move(h)); }

 private:
  friend class Store;
  store::Db& db_;
  bool dirty_ = false;
  std::vector<Hook> after_, undo_, notified_;
};

}  // namespace tavrel::gallery
