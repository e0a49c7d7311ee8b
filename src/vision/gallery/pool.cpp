#include "vision/gallery/pool.h"

#include "vision/gallery/errors.h"

namespace tavrel::gallery {
namespace {

std::unique_ptr<store::Db> Connect(const std::filesystem::path& path) {
  auto db = store::Db::Open(path);
  // NORMAL is safe in WAL mode (a crash loses at most the last commits, never
  // consistency); secure_delete overwrites deleted names and vectors.
  db->Exec("PRAGMA synchronous = NORMAL; PRAGMA secure_delete = ON;");
  return db;
}

}  // namespace

Reader::~Reader() {
  if (pool_ != nullptr) pool_->GiveBack(std::move(db_));
}

Pool::Pool(const std::filesystem::path& path) : path_(path), writer_(Connect(path)) {}

Pool::~Pool() {
  try {
    Close();
  } catch (const std::exception&) {
    // The connections are freed by their own destructors.
  }
}

Reader Pool::Read() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !idle_.empty() || lent_ < kMaxReaders; });
  if (closed_) throw Error(kErrClosed);
  ++lent_;
  if (!idle_.empty()) {
    auto db = std::move(idle_.back());
    idle_.pop_back();
    return Reader(this, std::move(db));
  }
  lock.unlock();
  try {
    return Reader(this, Connect(path_));
  } catch (...) {
    lock.lock();
    --lent_;
    changed_.notify_all();
    throw;
  }
}

void Pool::GiveBack(std::unique_ptr<store::Db> db) {
  std::lock_guard lock(mu_);
  --lent_;
  if (!closed_) idle_.push_back(std::move(db));
  changed_.notify_all();
  // After Close the reader's connection closes as db goes out of scope.
}

void Pool::Close() {
  std::vector<std::unique_ptr<store::Db>> idle;
  {
    std::unique_lock lock(mu_);
    if (closed_ && writer_ == nullptr) return;
    closed_ = true;
    changed_.wait(lock, [&] { return lent_ == 0; });
    idle.swap(idle_);
  }
  for (auto& db : idle) db->Close();
  if (writer_) {
    writer_->Close();
    writer_.reset();
  }
}

}  // namespace tavrel::gallery
