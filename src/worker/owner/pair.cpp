#include "worker/owner/pair.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>

#include <optional>
#include <utility>

#include "base/ids.h"
#include "base/log.h"
#include "base/names.h"
#include "base/secret_equal.h"
#include "base/version.h"
#include "httpserver/reply.h"
#include "httpserver/tls.h"
#include "pairing/code.h"
#include "pairing/labels.h"
#include "pairing/messages.h"
#include "pairing/qr.h"
#include "pairing/seal.h"
#include "srp/srp.h"
#include "worker/owner/ownerkey.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;
using json::Json;

constexpr int64_t kPairBodyLimit = 65'536;
constexpr size_t kSessionIdSize = 16;
constexpr size_t kSecretSize = 32;
constexpr size_t kSaltSize = 32;
constexpr size_t kProofSize = 32;
constexpr size_t kMaxDeviceName = 64;

void AlreadyPaired(ResponseWriter& w) { WriteError(w, 403, "already_paired", "this mini PC already has an owner"); }
void SessionExpired(ResponseWriter& w) { WriteError(w, 410, "session_expired", "pairing session expired, start again"); }
void InvalidBox(ResponseWriter& w, std::string_view message) { WriteError(w, 400, "invalid_box", message); }

// A pairing message's JSON, which keeps the member order the app expects.
void WriteMessage(ResponseWriter& w, const std::string& text) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(text);
  w.Write("\n");
}

// Reads a body with one of the pairing messages; their readers throw
// pairing errors for bad base64url, which count as a wrong type here.
template <typename Message>
bool DecodeMessage(ResponseWriter& w, const Request& r, Message& out) {
  return httpserver::Decode(w, r, [&](const Json& value) {
    try {
      out = Message::Parse(json::Dump(value));
    } catch (const json::DecodeError&) {
      throw;
    } catch (const std::exception&) {
      throw json::DecodeError("pairing: bad byte string");
    }
  });
}

// The refusal text of an owner key and certificate, empty when both hold.
std::string OwnerRefusal(const pairing::AppHello& hello) {
  if (!ValidAccountKey(hello.owner_public_key)) return "owner_public_key is not an uncompressed P-256 point";
  const uint8_t* p = hello.owner_cert.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(hello.owner_cert.size()));
  if (cert == nullptr || p != hello.owner_cert.data() + hello.owner_cert.size()) {
    X509_free(cert);
    return "owner_cert is not a certificate";
  }
  X509_free(cert);
  base::Bytes point = httpserver::CertEcPoint(hello.owner_cert);
  if (!ValidAccountKey(point)) return "owner_cert does not hold a P-256 key";
  if (!base::SecretEqual(point, hello.owner_public_key)) return "owner_cert does not hold owner_public_key";
  return "";
}

// "1234-5678" for an 8-digit code.
std::string Grouped(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

// Makes a code into a row being edited.
std::string NewCodeInto(store::Pairing& row) {
  if (row.paired) throw Error(store::kErrAlreadyPaired);
  std::string code = pairing::NewCode();
  row.salt = base::RandomBytes(kSaltSize);
  row.verifier = srp::Group::Default().Verifier(pairing::kSrpUser, code, row.salt);
  row.failed_total = 0;
  return code;
}

}  // namespace

struct Pairer::Session {
  ~Session() { OPENSSL_cleanse(key.data(), key.size()); }

  base::Bytes id;
  srp::Server server;
  base::Bytes verifier;  // the target's, to notice a changed code
  int64_t expires_ms = 0;
  bool tried = false;
  base::Bytes key;  // K once verified; wiped with the session
  bool transfer = false;  // targets a pending owner transfer
};

void ShowSetupCode(std::ostream& out, bool colour, std::string_view worker_id, std::string_view host_port,
                   std::string_view code) {
  std::string link = "tavrel://pair?v=1&id=" + std::string(worker_id) + "&h=" + std::string(host_port) +
                     "&c=" + std::string(code);
  std::string qr;
  try {
    qr = pairing::RenderQR(link, colour);
  } catch (const std::exception&) {
    qr.clear();
  }
  out << "\nScan this code with the Tavrelon app, or type the setup code.\n\n"
      << qr << "\n    Setup code:  " << Grouped(code) << "\n    Address:     " << host_port << "\n\n";
  out.flush();
}

std::string NewSetupCode(store::Store& store) {
  std::string code;
  store::UpdatePairing(store, [&](store::Pairing& row) { code = NewCodeInto(row); });
  return code;
}

bool DecodeNoMembers(ResponseWriter& w, const Request& r, std::string_view refusal) {
  return httpserver::Decode(
      w, r,
      [&](const Json& value) {
        if (!value.is_object() || !value.empty()) throw json::DecodeError(std::string(refusal));
      },
      true);
}

int64_t RetryAfter(int64_t until_s, int64_t now_ms) {
  int64_t ms = until_s * 1000 - now_ms;
  return std::max<int64_t>(1, (ms + 500) / 1000);
}

Pairer::Pairer(store::Store& store, base::Clock& clock, PairLimits limits, PairIdentity identity, PairHost& host,
               PairConsole console)
    : store_(store),
      clock_(clock),
      limits_(limits),
      identity_(std::move(identity)),
      host_(host),
      console_(console) {}

Pairer::~Pairer() = default;

httpserver::RouteTable Pairer::Routes() {
  auto bind = [this](void (Pairer::*handler)(ResponseWriter&, Request&)) {
    return [this, handler](ResponseWriter& w, Request& r) { (this->*handler)(w, r); };
  };
  return {
      {"GET", "/v1/info", bind(&Pairer::HandleInfo), kPairBodyLimit},
      {"POST", "/v1/pair/start", bind(&Pairer::HandleStart), kPairBodyLimit},
      {"POST", "/v1/pair/verify", bind(&Pairer::HandleVerify), kPairBodyLimit},
      {"POST", "/v1/pair/exchange", bind(&Pairer::HandleExchange), kPairBodyLimit},
  };
}

void Pairer::ShowCode(const std::string& code) {
  if (console_.out != nullptr) {
    ShowSetupCode(*console_.out, console_.colour, identity_.worker_id, identity_.pair_address, code);
    return;
  }
  log::Info("a new setup code was generated: run \"tavrel pair\" on this machine to show one");
}

void Pairer::AnnounceSetupCode() {
  store::Pairing row = store::GetPairing(store_);
  if (row.paired) return;
  if (console_.out == nullptr && !row.verifier.empty()) {
    log::Info("not paired yet: run \"tavrel pair\" on this machine to show a setup code");
    return;
  }
  ShowCode(NewSetupCode(store_));
}

std::string Pairer::ApplyLimits(store::Pairing& row, int64_t now_ms) {
  std::string code;
  if (row.failed_total >= limits_.max_total) {
    if (row.paired) {
      // A paired hub's only code is a transfer's: it is used up.
      transfer_.reset();
      row.failed_total = 0;
    } else {
      code = NewCodeInto(row);
    }
  }
  if (row.failed_streak >= limits_.max_streak) {
    row.failed_streak = 0;
    row.locked_until = now_ms / 1000 + std::chrono::duration_cast<std::chrono::seconds>(limits_.lock_time).count();
  }
  return code;
}

bool Pairer::LockedLocked(ResponseWriter& w, const store::Pairing& row, int64_t now_ms) {
  if (now_ms >= row.locked_until * 1000) return false;
  WriteError(w, 429, "locked", "too many wrong codes, try again later",
             {{"retry_after", RetryAfter(row.locked_until, now_ms)}});
  return true;
}

const OwnerTransfer* Pairer::ActiveTransferLocked(int64_t now_ms) {
  if (transfer_ && now_ms >= transfer_->expires_ms) transfer_.reset();
  return transfer_ ? &*transfer_ : nullptr;
}

std::optional<Pairer::Target> Pairer::TargetLocked(const store::Pairing& row, int64_t now_ms) {
  if (!row.paired) return Target{row.salt, row.verifier, false};
  if (const OwnerTransfer* t = ActiveTransferLocked(now_ms)) return Target{t->salt, t->verifier, true};
  return std::nullopt;
}

void Pairer::SetTransfer(OwnerTransfer transfer) {
  std::lock_guard lock(mu_);
  transfer_ = std::move(transfer);
  session_.reset();
  try {
    store::UpdatePairing(store_, [](store::Pairing& p) { p.failed_total = 0; });
  } catch (const std::exception&) {
    // The count then goes on from where it was; the code still works.
  }
}

bool Pairer::CancelTransfer() {
  std::lock_guard lock(mu_);
  const bool pending = ActiveTransferLocked(clock_.NowMs()) != nullptr;
  transfer_.reset();
  session_.reset();
  return pending;
}

Pairer::Session* Pairer::SessionLocked(const base::Bytes& id, int64_t now_ms) {
  if (!session_ || !base::SecretEqual(id, session_->id)) return nullptr;
  if (now_ms >= session_->expires_ms) {
    session_.reset();
    return nullptr;
  }
  return session_.get();
}

void Pairer::HandleInfo(ResponseWriter& w, Request&) {
  httpserver::WriteJson(w, 200,
                        {{"worker_id", identity_.worker_id},
                         {"version", kVersion},
                         {"paired", host_.Paired()},
                         {"name", host_.Name()},
                         {"api_port", identity_.api_port},
                         {"tls_cert_sig", base::Base64UrlEncode(identity_.tls_cert_sig)}});
}

void Pairer::HandleStart(ResponseWriter& w, Request& r) {
  if (!DecodeNoMembers(w, r, "pairing: start takes no members")) return;

  std::lock_guard lock(mu_);
  const int64_t now = clock_.NowMs();
  std::string code;
  store::Pairing row;
  try {
    store::UpdatePairing(store_, [&](store::Pairing& p) {
      if (!p.paired) {
        code = ApplyLimits(p, now);
        if (p.verifier.empty()) code = NewCodeInto(p);
      }
      row = p;
    });
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "pair/start", e);
    return;
  }
  if (!code.empty()) ShowCode(code);
  std::optional<Target> target = TargetLocked(row, now);
  if (!target) return AlreadyPaired(w);
  if (LockedLocked(w, row, now)) return;

  std::optional<srp::Server> server;
  base::Bytes id;
  try {
    base::Bytes secret = base::RandomBytes(kSecretSize);
    id = base::RandomBytes(kSessionIdSize);
    server.emplace(srp::Group::Default().NewServer(pairing::kSrpUser, target->salt, target->verifier, secret));
    OPENSSL_cleanse(secret.data(), secret.size());
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "pair/start", e);
    return;
  }
  pairing::StartResponse reply{id, target->salt, server->B(), limits_.max_streak - row.failed_streak};
  session_.reset(new Session{id, std::move(*server), target->verifier, now + limits_.session_ttl.count(), false, {},
                             target->transfer});
  WriteMessage(w, reply.ToJson());
}

void Pairer::HandleVerify(ResponseWriter& w, Request& r) {
  pairing::VerifyRequest req;
  if (!DecodeMessage(w, r, req)) return;
  if (req.session.size() != kSessionIdSize || req.m1.size() != kProofSize || req.a.empty()) {
    return WriteError(w, 422, "invalid_request", "session, A and M1 are required");
  }

  std::lock_guard lock(mu_);
  const int64_t now = clock_.NowMs();
  Session* s = SessionLocked(req.session, now);
  if (s == nullptr || s->tried) return SessionExpired(w);

  // Counted before the proof is checked, so a crash cannot give a free try.
  bool paired = false, changed = false;
  int64_t wait_ms = 0;
  store::Pairing row;
  try {
    store::UpdatePairing(store_, [&](store::Pairing& p) {
      paired = changed = false;
      wait_ms = 0;
      std::optional<Target> target = TargetLocked(p, now);
      if (!target) {
        paired = true;
      } else if (now < p.locked_until * 1000) {
        // Locked: answered below from the row.
      } else if (!base::SecretEqual(target->verifier, s->verifier)) {
        changed = true;
      } else if (p.last_attempt != 0 && now - p.last_attempt < limits_.min_interval.count()) {
        wait_ms = limits_.min_interval.count() - (now - p.last_attempt);
      } else {
        p.last_attempt = now;
        ++p.failed_streak;
        ++p.failed_total;
      }
      row = p;
    });
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "pair/verify", e);
    return;
  }
  if (paired) return AlreadyPaired(w);
  if (LockedLocked(w, row, now)) return;
  if (changed) {
    session_.reset();
    return SessionExpired(w);
  }
  if (wait_ms > 0) {
    return WriteError(w, 429, "too_soon", "wait before trying again", {{"retry_after", (wait_ms + 999) / 1000}});
  }

  s->tried = true;
  const bool transfer = s->transfer;
  std::optional<srp::SessionKeys> keys;
  try {
    keys.emplace(s->server.Verify(req.a, req.m1));
  } catch (const Error& e) {
    session_.reset();
    if (e.Is(srp::kInvalidPublicKey)) {
      try {
        store::UpdatePairing(store_, [](store::Pairing& p) {
          p.failed_streak = std::max<int64_t>(0, p.failed_streak - 1);
          p.failed_total = std::max<int64_t>(0, p.failed_total - 1);
        });
      } catch (const std::exception&) {
        // The attempt then counts; nothing else is lost.
      }
      return WriteError(w, 422, "invalid_key", "A is not a valid public value");
    }
  }
  if (!keys) {
    WrongCodeLocked(w, now, transfer);
    return;
  }

  try {
    store::UpdatePairing(store_, [](store::Pairing& p) {
      p.failed_streak = 0;
      p.failed_total = std::max<int64_t>(0, p.failed_total - 1);
    });
  } catch (const std::exception& e) {
    session_.reset();
    httpserver::InternalError(w, "pair/verify", e);
    return;
  }
  s->key = std::move(keys->key);
  WriteMessage(w, pairing::VerifyResponse{keys->server_proof}.ToJson());
}

void Pairer::WrongCodeLocked(ResponseWriter& w, int64_t now, bool transfer) {
  int64_t attempts_left = 0;
  std::string code;
  store::Pairing row;
  try {
    store::UpdatePairing(store_, [&](store::Pairing& p) {
      attempts_left = std::max<int64_t>(0, limits_.max_streak - p.failed_streak);
      code = ApplyLimits(p, now);
      row = p;
    });
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "pair/verify", e);
    return;
  }
  Json extra = Json::object();
  const bool locked = now < row.locked_until * 1000;
  if (locked) {
    attempts_left = 0;
    extra["retry_after"] = RetryAfter(row.locked_until, now);
  }
  if (!code.empty()) ShowCode(code);
  // A transfer code used up by wrong attempts is gone as a setup code would be.
  const bool code_reset = !code.empty() || (transfer && ActiveTransferLocked(now) == nullptr);
  if (code_reset) extra["code_reset"] = true;
  extra["attempts_left"] = attempts_left;
  log::Warn("pairing: wrong setup code", {{"attempts_left", attempts_left}, {"code_reset", code_reset}});
  WriteError(w, 401, "wrong_code", "wrong setup code", extra);
}

void Pairer::HandleExchange(ResponseWriter& w, Request& r) {
  pairing::Box req;
  if (!DecodeMessage(w, r, req)) return;
  if (req.session.size() != kSessionIdSize || req.box.empty()) {
    return WriteError(w, 422, "invalid_request", "session and box are required");
  }

  std::lock_guard lock(mu_);
  const int64_t now = clock_.NowMs();
  if (SessionLocked(req.session, now) == nullptr) return SessionExpired(w);
  // Each session allows one exchange, whatever follows: the worker key
  // seals one message only, under a fixed nonce.
  std::unique_ptr<Session> s = std::move(session_);
  if (s->key.empty()) return WriteError(w, 409, "not_verified", "verify the setup code first");

  std::optional<pairing::PairingKeys> keys;
  pairing::AppHello hello;
  try {
    keys.emplace(pairing::DeriveKeys(s->key, s->id));
    base::Bytes plain = keys->app.Open(s->id, req.box);
    hello = pairing::AppHello::Parse(base::AsText(plain));
    OPENSSL_cleanse(plain.data(), plain.size());
  } catch (const std::exception&) {
    return InvalidBox(w, "box does not decrypt to a valid message");
  }
  if (!base::SecretEqual(hello.tls_seen, identity_.tls_cert_hash)) {
    log::Warn("pairing: the app saw another TLS certificate; refusing");
    return WriteError(w, 409, "tls_mismatch", "the TLS certificate seen by the app is not this worker's");
  }
  if (std::string refusal = OwnerRefusal(hello); !refusal.empty()) {
    return WriteError(w, 422, "invalid_owner_key", refusal);
  }
  const bool has_account = !hello.owner_account_key.empty() || !hello.account_id.empty();
  if (has_account) {
    if (!ValidAccountKey(hello.owner_account_key) ||
        base::SecretEqual(hello.owner_account_key, hello.owner_public_key)) {
      return WriteError(w, 422, "invalid_account_key",
                        "owner_account_key must be an uncompressed P-256 point other than owner_public_key");
    }
    if (!ValidAccountId(hello.account_id)) return InvalidBox(w, "account_id is required with owner_account_key");
  }
  const size_t name_chars = base::CountCodePoints(hello.device_name);
  if (!base::ValidUtf8(hello.device_name) || name_chars < 1 || name_chars > kMaxDeviceName) {
    return InvalidBox(w, "device_name must be 1 to 64 characters");
  }

  const std::string previous = host_.CurrentAccount();
  NewOwner owner{hello.owner_public_key, hello.owner_account_key, hello.account_id, hello.device_name, false};
  OwnerAccount account{owner.account_key, owner.account_id};
  try {
    // The account commits with the owner: a phone never hears success
    // while the key it sent was lost.
    store::UpdatePairing(
        store_,
        [&](store::Pairing& p) {
          owner.transfer = false;
          if (p.paired) {
            // Only the transfer this session proved the code of replaces the owner.
            const OwnerTransfer* t = ActiveTransferLocked(now);
            if (!s->transfer || t == nullptr || !base::SecretEqual(t->verifier, s->verifier)) {
              throw Error(store::kErrAlreadyPaired);
            }
            owner.transfer = true;
          }
          p = store::Pairing{};
          p.paired = true;
          p.owner_public_key = owner.device_key;
          p.owner_cert = hello.owner_cert;
          p.owner_name = owner.device_name;
          p.paired_at = now / 1000;
        },
        OwnerAccountMeta(has_account ? &account : nullptr));
  } catch (const Error& e) {
    if (e.Is(store::kErrAlreadyPaired)) return AlreadyPaired(w);
    httpserver::InternalError(w, "pair/exchange", e);
    return;
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "pair/exchange", e);
    return;
  }

  transfer_.reset();
  const bool same = host_.AdoptOwner(owner, previous);
  if (owner.transfer || !previous.empty()) {
    const char* account_word = same ? "same_account" : "other_account";
    host_.JournalEntry("owner.changed", "pairing", {account_word, owner.device_name});
    log::Info("owner changed", {{"account", account_word}, {"transfer", owner.transfer}});
    host_.SystemEvent("owner.changed", owner.device_name);
  } else {
    log::Info("paired with an owner device");
  }
  host_.SystemEvent("pairing.done", owner.device_name);

  pairing::WorkerHello reply{identity_.worker_id, identity_.public_key, identity_.tls_cert_der, host_.Name(),
                             identity_.api_port};
  std::string text = reply.ToJson();
  pairing::Box box{{}, keys->worker.Seal(s->id, base::AsBytes(text))};
  WriteMessage(w, box.ToJson());
}

}  // namespace tavrel::worker
