#include "store/db.h"

#include <sqlite3.h>

#include <cstring>

#include "base/log.h"

namespace tavrel::store {
namespace {

constexpr size_t kMaxCached = 512;

bool ContainsText(const std::exception& e, const char* text) noexcept {
  return std::strstr(e.what(), text) != nullptr;
}

}  // namespace

bool IsMissingSchema(const std::exception& e) noexcept {
  return ContainsText(e, "no such table") || ContainsText(e, "no such column");
}

bool IsForeignKey(const std::exception& e) noexcept { return ContainsText(e, "FOREIGN KEY"); }

bool IsUnique(const std::exception& e) noexcept {
  const auto* db = dynamic_cast<const DbError*>(&e);
  return db != nullptr &&
         (db->code() == SQLITE_CONSTRAINT_UNIQUE || db->code() == SQLITE_CONSTRAINT_PRIMARYKEY);
}

// ---- Stmt

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_), in_use_(other.in_use_) {
  other.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

void Stmt::Fail() const { db_->Fail(); }

bool Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const { return std::string(TextView(col)); }

std::string_view Stmt::TextView(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

ValueType Stmt::Type(int col) const { return static_cast<ValueType>(sqlite3_column_type(stmt_, col)); }

base::Bytes Stmt::Blob(int col) const {
  const std::span<const uint8_t> v = BlobView(col);
  return base::Bytes(v.begin(), v.end());
}

std::span<const uint8_t> Stmt::BlobView(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

void Stmt::BindNull(int idx) {
  if (sqlite3_bind_null(stmt_, idx) != SQLITE_OK) Fail();
}
void Stmt::Bind(int idx, int64_t v) {
  if (sqlite3_bind_int64(stmt_, idx, v) != SQLITE_OK) Fail();
}
void Stmt::Bind(int idx, double v) {
  if (sqlite3_bind_double(stmt_, idx, v) != SQLITE_OK) Fail();
}
void Stmt::Bind(int idx, std::string_view v) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* text = v.data() != nullptr ? v.data() : "";
  if (sqlite3_bind_text64(stmt_, idx, text, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) Fail();
}
void Stmt::Bind(int idx, std::span<const uint8_t> v) {
  // A zero-length blob is still a blob, not NULL.
  if (sqlite3_bind_blob64(stmt_, idx, v.empty() ? "" : static_cast<const void*>(v.data()), v.size(),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
    Fail();
  }
}
void Stmt::Bind(int idx, OptText v) {
  if (v.text.empty()) {
    BindNull(idx);
  } else {
    Bind(idx, v.text);
  }
}
void Stmt::Bind(int idx, OptInt v) {
  if (v.value == 0) {
    BindNull(idx);
  } else {
    Bind(idx, v.value);
  }
}

void Stmt::Bind(int idx, const Value& v) {
  std::visit([&](const auto& x) {
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::nullptr_t>) {
      BindNull(idx);
    } else {
      Bind(idx, x);
    }
  }, v);
}

void Stmt::BindValues(const std::vector<Value>& values) {
  int idx = 0;
  for (const Value& v : values) Bind(++idx, v);
}

// ---- Where

void Where::AddIn(std::string_view column, const std::vector<std::string>& list) {
  conditions.push_back(std::string(column) + " IN (" + Placeholders(list.size()) + ")");
  for (const auto& v : list) values.emplace_back(v);
}

std::string Where::Sql() const {
  std::string out;
  for (const auto& c : conditions) out += (out.empty() ? " WHERE " : " AND ") + c;
  return out;
}

// ---- Db

std::unique_ptr<Db> Db::Open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // Opened by plain path, not as a URI: no character of the path can be
  // read as a URI option.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  std::unique_ptr<Db> db(new Db(raw));
  if (rc != SQLITE_OK) {
    if (raw == nullptr) throw DbError("out of memory", rc);
    db->Fail();
  }
  sqlite3_extended_result_codes(raw, 1);
  // The settings hold per connection and must be applied before anything
  // else runs; foreign_keys in particular is silently off otherwise.
  db->Exec(
      "PRAGMA busy_timeout = 10000;"
      "PRAGMA journal_mode = WAL;"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA synchronous = FULL;");
  return db;
}

void Db::Close() {
  if (db_ == nullptr) return;
  // A cached statement still in use keeps its entry (its Stmt clears the
  // flag later), and makes the close fail below.
  std::erase_if(cache_, [](auto& entry) {
    if (entry.second.in_use) return false;
    sqlite3_finalize(entry.second.stmt);
    return true;
  });
  if (sqlite3_close(db_) != SQLITE_OK) Fail("store: close database");
  db_ = nullptr;
}

Db::~Db() {
  if (db_ == nullptr) return;
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  // After a failed Close a statement is still open somewhere: the _v2 form
  // frees the connection once that statement is finalized.
  if (sqlite3_close_v2(db_) != SQLITE_OK) log::Warn("store: close database", {{"err", sqlite3_errmsg(db_)}});
}

void Db::Fail(std::string_view context) const {
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  msg += sqlite3_errmsg(db_);
  throw DbError(msg, sqlite3_extended_errcode(db_));
}

void Db::Exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(msg, sqlite3_extended_errcode(db_));
  }
}

Stmt Db::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(this, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         &tail) != SQLITE_OK) {
    Fail();
  }
  if (stmt == nullptr) throw DbError("empty statement", SQLITE_MISUSE);
  // A busy cached statement (nested use), or statements built at run time
  // beyond what the cache should hold, live only as long as their Stmt.
  if (it != cache_.end() || cache_.size() >= kMaxCached) return Stmt(this, stmt, nullptr);
  auto [pos, _] = cache_.emplace(std::string(sql), Cached{stmt, true});
  return Stmt(this, stmt, &pos->second.in_use);
}

int64_t Db::Changes() const { return sqlite3_changes64(db_); }
int64_t Db::TotalChanges() const { return sqlite3_total_changes64(db_); }
int64_t Db::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

// ---- Transaction

Transaction::Transaction(Db& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (done_) return;
  try {
    db_.Exec("ROLLBACK");
  } catch (const std::exception& e) {
    log::Warn("store: rollback", {log::Err(e)});
  }
}

void Transaction::Commit() {
  db_.Exec("COMMIT");
  done_ = true;
}

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace tavrel::store
