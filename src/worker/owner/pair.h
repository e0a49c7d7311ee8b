// The pairing protocol of the pairing listener: how a phone on the home
// network becomes the hub's owner by proving the setup code (SRP-6a), then
// trading one sealed message each way (its owner key for the hub's
// identity and TLS certificate).
//
// The setup code is stored nowhere (only its salt and verifier, in the
// pairing row, with the attempt counters and the lock, so a restart keeps
// them); it reaches the console and nothing else: never a log line, never
// an error text. The pairing session lives only in memory.
//
// Threads: the handlers may run on any thread; the pairing lock serialises
// them and is held for the whole of each start, verify and exchange. The
// host's hooks run under it and must not take it again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "httpserver/mux.h"
#include "store/cameras.h"
#include "store/store.h"
#include "worker/hub/config.h"

namespace tavrel::worker {

// The hub's facts that the pairing listener hands out.
struct PairIdentity {
  std::string worker_id;
  base::Bytes public_key;     // the identity's Ed25519 key, 32 bytes
  base::Bytes tls_cert_der;   // the TLS certificate of both listeners
  base::Bytes tls_cert_hash;  // its SHA-256, what the app must have seen
  base::Bytes tls_cert_sig;   // the identity's signature of the TLS binding text
  uint16_t api_port = 0;
  std::string pair_address;   // host:port shown with a setup code
};

// What a successful exchange made the owner.
struct NewOwner {
  base::Bytes device_key;   // uncompressed P-256 point
  base::Bytes account_key;  // empty when the app brought no account
  std::string account_id;
  std::string device_name;
  bool transfer = false;  // paired with an owner transfer code
};

// A pending owner transfer: the SRP verifier of its one-time code under the
// pairing user name. The code itself is kept nowhere.
struct OwnerTransfer {
  base::Bytes salt;
  base::Bytes verifier;
  int64_t expires_ms = 0;
};

// The worker's side of a pairing, called under the pairing lock.
class PairHost {
 public:
  virtual ~PairHost() = default;
  virtual std::string Name() = 0;
  // Whether an owner device key is published.
  virtual bool Paired() = 0;
  // The owner account's id, else the cloud link's account, else empty.
  virtual std::string CurrentAccount() = 0;
  // After the new owner committed (pairing row and account together):
  // publish the device key and the account, and run the owner change.
  // Returns whether the account stayed the same. Must not throw.
  virtual bool AdoptOwner(const NewOwner& owner, const std::string& previous_account) = 0;
  virtual void SystemEvent(std::string_view kind, std::string_view detail) = 0;
  virtual void JournalEntry(std::string_view action, std::string_view via, std::vector<std::string> detail) = 0;
};

// The console a setup code is shown on; none: codes are shown nowhere and
// "tavrel pair" shows one later.
struct PairConsole {
  std::ostream* out = nullptr;
  bool colour = false;
};

// Prints the code, its link as a QR code and the pairing address.
void ShowSetupCode(std::ostream& out, bool colour, std::string_view worker_id, std::string_view host_port,
                   std::string_view code);

// A new setup code in the pairing row; throws store::kErrAlreadyPaired when
// paired, or the store's error.
std::string NewSetupCode(store::Store& store);

// Reads a body that must be empty or {} (a start, a transfer); answers
// 422 with the refusal text otherwise and returns false.
bool DecodeNoMembers(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view refusal);

// retry_after of a lock: whole seconds from now to until_s, rounded to the
// nearest, at least 1.
int64_t RetryAfter(int64_t until_s, int64_t now_ms);

class Pairer {
 public:
  // limits must have their defaults applied (ApplyDefaults). store, clock
  // and host outlive the pairer.
  Pairer(store::Store& store, base::Clock& clock, PairLimits limits, PairIdentity identity, PairHost& host,
         PairConsole console);
  ~Pairer();

  // GET /v1/info and the three pairing steps, 64 KiB bodies.
  httpserver::RouteTable Routes();

  // At start while unpaired: a console hub shows a fresh code, a service
  // keeps its stored one (making one only when none exists). Throws the
  // store's error.
  void AnnounceSetupCode();
  // Shows a new code on the console, else logs that one was made (never
  // the code).
  void ShowCode(const std::string& code);

  void HandleInfo(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleStart(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleVerify(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleExchange(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Makes the transfer the pairing target while paired, replacing any
  // pending one; drops the pairing session and restarts the attempt count
  // (a failure to store that is ignored).
  void SetTransfer(OwnerTransfer transfer);
  // Drops the pending transfer and the pairing session; whether a transfer
  // was pending (an expired one was not).
  bool CancelTransfer();

 private:
  struct Session;
  // What a pairing session proves the code of.
  struct Target {
    base::Bytes salt, verifier;
    bool transfer = false;
  };

  // The setup code of an unpaired row, else the pending transfer; none
  // when paired without one. Drops an expired transfer.
  std::optional<Target> TargetLocked(const store::Pairing& row, int64_t now_ms);
  // The pending transfer when it has not expired; an expired one is dropped.
  const OwnerTransfer* ActiveTransferLocked(int64_t now_ms);

  // The current session when id matches it and it has not expired; an
  // expired match is dropped.
  Session* SessionLocked(const base::Bytes& id, int64_t now_ms);
  // Answers 429 locked when the row is locked now.
  bool LockedLocked(httpserver::ResponseWriter& w, const store::Pairing& row, int64_t now_ms);
  // The new code, or empty: FailedTotal reaching max_total replaces the
  // code (drops the transfer while paired), FailedStreak reaching
  // max_streak locks.
  std::string ApplyLimits(store::Pairing& row, int64_t now_ms);
  // Counts a wrong code and answers 401 wrong_code; transfer: the session
  // targeted a transfer.
  void WrongCodeLocked(httpserver::ResponseWriter& w, int64_t now_ms, bool transfer);

  store::Store& store_;
  base::Clock& clock_;
  const PairLimits limits_;
  const PairIdentity identity_;
  PairHost& host_;
  const PairConsole console_;

  std::mutex mu_;  // the pairing lock
  std::unique_ptr<Session> session_;  // guarded by mu_
  std::optional<OwnerTransfer> transfer_;  // guarded by mu_
};

}  // namespace tavrel::worker
