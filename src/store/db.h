// A thin owner of one SQLite connection and its prepared statements.
//
// Db is not thread-safe: the Store serialises every use of its one
// connection. Statements bind values as parameters only; a Stmt returned by
// Query borrows a cached prepared statement and gives it back (reset) when
// it is destroyed, so it must not outlive its Db. Failures throw DbError,
// whose text is SQLite's message ("no such table: x", "FOREIGN KEY
// constraint failed", "database is locked").
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrel::store {

class DbError : public Error {
 public:
  DbError(const std::string& message, int code) : Error(message, "sqlite"), code_(code) {}
  // SQLite's extended result code.
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// True for "no such table" / "no such column": a table or column that an
// older schema lacks, read by some accessors as nothing stored.
bool IsMissingSchema(const std::exception& e) noexcept;
// True for a failed foreign-key constraint.
bool IsForeignKey(const std::exception& e) noexcept;
// True for a failed UNIQUE or PRIMARY KEY constraint.
bool IsUnique(const std::exception& e) noexcept;

// Binds SQL NULL.
struct Null {};
inline constexpr Null kNull{};
// Text that is stored as NULL when empty (optional text columns).
struct OptText {
  std::string_view text;
};
// A number that is stored as NULL when 0 (optional number columns).
struct OptInt {
  int64_t value;
};

// A bound value of a statement built at run time.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// Conditions joined with AND and their values, in order.
struct Where {
  std::vector<std::string> conditions;
  std::vector<Value> values;

  // Adds a condition with its values (one per "?").
  template <class... V>
  void Add(std::string condition, V&&... v) {
    conditions.push_back(std::move(condition));
    (values.emplace_back(std::forward<V>(v)), ...);
  }
  // Adds "column IN (?, ...)" with one value per element.
  void AddIn(std::string_view column, const std::vector<std::string>& list);
  // " WHERE a AND b", or empty when there is no condition.
  std::string Sql() const;
};

class Db;

// A column value's storage class, as SQLite numbers them.
enum class ValueType { kInteger = 1, kReal = 2, kText = 3, kBlob = 4, kNull = 5 };

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Advances to the next row: true when a row is ready, false at the end.
  bool Step();

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  double Real(int col) const;
  std::string Text(int col) const;
  // The text in place, valid until the next Step; empty for NULL.
  std::string_view TextView(int col) const;
  base::Bytes Blob(int col) const;
  // The blob in place, valid until the next Step; empty for NULL.
  std::span<const uint8_t> BlobView(int col) const;
  ValueType Type(int col) const;

  void BindNull(int idx);
  void Bind(int idx, int64_t v);
  void Bind(int idx, int v) { Bind(idx, static_cast<int64_t>(v)); }
  void Bind(int idx, bool v) { Bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  void Bind(int idx, double v);
  void Bind(int idx, std::string_view v);
  void Bind(int idx, const std::string& v) { Bind(idx, std::string_view(v)); }
  void Bind(int idx, const char* v) { Bind(idx, std::string_view(v)); }
  void Bind(int idx, std::span<const uint8_t> v);
  void Bind(int idx, const base::Bytes& v) { Bind(idx, std::span<const uint8_t>(v)); }
  void Bind(int idx, Null) { BindNull(idx); }
  void Bind(int idx, OptText v);
  void Bind(int idx, OptInt v);
  template <class T>
  void Bind(int idx, const std::optional<T>& v) {
    if (v) {
      Bind(idx, *v);
    } else {
      BindNull(idx);
    }
  }

  void Bind(int idx, const Value& v);
  // Binds values from index 1 on.
  void BindValues(const std::vector<Value>& values);

  template <class... A>
  void BindAll(const A&... args) {
    int idx = 0;
    (Bind(++idx, args), ...);
  }

 private:
  friend class Db;
  // in_use is the cache entry's flag, or null for a statement of its own.
  Stmt(Db* db, sqlite3_stmt* stmt, bool* in_use) : db_(db), stmt_(stmt), in_use_(in_use) {}
  [[noreturn]] void Fail() const;

  Db* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;
};

class Db {
 public:
  // Opens (creating) the database file by path, with the connection
  // settings the store needs: busy timeout 10 s, WAL journal, foreign keys
  // on, synchronous FULL.
  static std::unique_ptr<Db> Open(const std::filesystem::path& path);
  // Finalizes the cached statements and closes the connection; a second
  // call does nothing. Throws DbError "store: close database: ..." when the
  // connection cannot close (a statement of the caller's is still open); the
  // connection then stays usable.
  void Close();
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs SQL text of any number of statements, without parameters.
  void Exec(std::string_view sql);

  // Prepares sql (cached) and binds args in order.
  template <class... A>
  Stmt Query(std::string_view sql, const A&... args) {
    Stmt s = Prepare(sql);
    s.BindAll(args...);
    return s;
  }
  // Runs one statement to its end; returns the number of rows changed.
  template <class... A>
  int64_t Run(std::string_view sql, const A&... args) {
    Stmt s = Query(sql, args...);
    while (s.Step()) {
    }
    return Changes();
  }
  // The first column of the first row, or nullopt when there is no row.
  template <class... A>
  std::optional<int64_t> QueryInt(std::string_view sql, const A&... args) {
    Stmt s = Query(sql, args...);
    if (!s.Step() || s.IsNull(0)) return std::nullopt;
    return s.Int(0);
  }
  template <class... A>
  std::optional<std::string> QueryText(std::string_view sql, const A&... args) {
    Stmt s = Query(sql, args...);
    if (!s.Step() || s.IsNull(0)) return std::nullopt;
    return s.Text(0);
  }

  Stmt Prepare(std::string_view sql);
  int64_t Changes() const;
  // Rows this connection changed since it opened, triggers' included.
  int64_t TotalChanges() const;
  int64_t LastInsertRowId() const;
  sqlite3* handle() const { return db_; }

 private:
  friend class Stmt;
  explicit Db(sqlite3* db) : db_(db) {}
  [[noreturn]] void Fail(std::string_view context = {}) const;

  sqlite3* db_;
  struct Cached {
    sqlite3_stmt* stmt;
    bool in_use;
  };
  std::map<std::string, Cached, std::less<>> cache_;
};

// BEGIN IMMEDIATE on construction (the write lock is taken at once), ROLLBACK
// on destruction unless Commit ran.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Db& db_;
  bool done_ = false;
};

// "?, ?, ?" for n = 3; empty for 0.
std::string Placeholders(size_t n);

}  // namespace tavrel::store
