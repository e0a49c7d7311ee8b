// The hub's database: one SQLite file, tavrel.db, in the data directory.
//
// A Store owns the one connection of the process. Every call may come from
// any thread; calls run one after another (a caller waits while another
// statement or transaction holds the connection). Code running inside Run or
// Tx must use only the Db it is given and never call the Store again, which
// would wait for itself. Other processes may open the same file: with the
// WAL journal and BEGIN IMMEDIATE a writer that finds it locked waits up to
// 10 s before failing with "database is locked".
//
// The accessor families (cameras.h, events.h, ...) are free functions over a
// Store. Failures throw tavrel::Error; a lookup of one row that finds none
// throws kErrNotFound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "store/db.h"

namespace tavrel::store {

inline constexpr Sentinel kErrNotFound{"store: not found"};
inline constexpr Sentinel kErrAlreadyPaired{"store: already paired"};
inline constexpr Sentinel kErrNameTaken{"store: name taken"};

// The data directory: the user's configuration directory ($XDG_CONFIG_HOME,
// else ~/.config) joined with "tavrel". Always absolute; throws when no
// configuration directory can be determined.
std::filesystem::path DefaultDir();

// The hub's TLS certificate: self-signed ECDSA P-256, PEM texts as stored in
// tls.crt and tls.key (PKCS #8), and the facts callers need.
struct TlsCertificate {
  std::string cert_pem;
  std::string key_pem;
  base::Bytes cert_der;
  std::string common_name;
  int64_t not_after_ms = 0;
};

class Store {
 public:
  // Makes dir owner-only (creating it), opens dir/tavrel.db and brings the
  // schema up to date. Migration failures throw "store: migrate <path>: ...".
  static std::unique_ptr<Store> Open(const std::filesystem::path& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls throw. Throws the connection's
  // close error ("store: close database: ..."); the store is closed anyway.
  void Close();

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Path(std::string_view name) const { return dir_ / std::filesystem::path(name); }

  // The value of a meta key; empty when the key was never set.
  std::string Meta(std::string_view key);
  void SetMeta(std::string_view key, std::string_view value);
  // Sets every pair in one transaction: all are written or none.
  void SetMetas(const std::vector<std::pair<std::string, std::string>>& values);

  // Runs f(Db&) holding the connection; single statements need no
  // transaction.
  template <class F>
  auto Run(F&& f) {
    std::lock_guard lock(mu_);
    return f(Conn());
  }
  // Runs f(Db&) in a transaction begun IMMEDIATE; commits when f returns,
  // rolls back when it throws.
  template <class F>
  auto Tx(F&& f) {
    std::lock_guard lock(mu_);
    Db& db = Conn();
    Transaction tx(db);
    if constexpr (std::is_void_v<decltype(f(db))>) {
      f(db);
      tx.Commit();
    } else {
      auto result = f(db);
      tx.Commit();
      return result;
    }
  }

  // The 32-byte keys of gallery.key and providers.key, made on first use.
  // Throws "store: <label> key file is damaged" or "store: <label> key file
  // was protected on another machine or account"; the file is then left
  // unchanged.
  base::Bytes GalleryKey();
  base::Bytes ProvidersKey();

  // The certificate in tls.crt/tls.key when it names `name` and has not
  // expired; else a new one, stored before it is returned.
  TlsCertificate LoadOrCreateTLS(std::string_view name);

 private:
  Store(std::filesystem::path dir, std::unique_ptr<Db> db);
  Db& Conn();

  const std::filesystem::path dir_;
  std::mutex mu_;
  std::unique_ptr<Db> db_;
};

// Sets a meta key inside a transaction the caller holds (Store::Tx).
void SetMetaIn(Db& db, std::string_view key, std::string_view value);

// Removes the hub's own entries from dir (the store closed); logs,
// service.json and admin.sid stay. Tries every entry; throws one error
// joining every failure, line by line.
void Wipe(const std::filesystem::path& dir);

}  // namespace tavrel::store
