// The hub's side of SRP-6a (RFC 5054) over the 3072-bit group with SHA-256.
//
// The app proves it knows the setup code without sending it: the hub keeps
// only a salt and a verifier per code, runs one Server per pairing attempt and
// checks the app's proof once. All values on the wire are big-endian and
// padded to the group size (384 bytes). Nothing here does I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::srp {

// A verifier or client value that is not exactly Size bytes of 0 < x < N,
// or a server value or scrambler that came out as zero.
inline constexpr Sentinel kInvalidPublicKey{"srp: invalid public key"};
// The client's proof differs from the expected one (a wrong setup code).
inline constexpr Sentinel kProofMismatch{"srp: proof does not match"};
// A secret exponent shorter than 32 bytes or all zero: B = k*v + g^b would
// then reveal or expose the verifier.
inline constexpr Sentinel kWeakSecret{"srp: secret must be at least 32 bytes, not all zero"};
// Verify called a second time on one Server.
inline constexpr Sentinel kServerUsed{"srp: server already verified once"};

class Server;

// The group parameters. Immutable after construction; any thread may use it.
class Group {
 public:
  // The RFC 5054 3072-bit group, generator 5, made once on first use.
  static const Group& Default();

  size_t Size() const { return n_.size(); }
  const base::Bytes& N() const { return n_; }

  // x (big-endian, any length) left-padded with zeros to Size bytes. A value
  // longer than Size once its leading zeros are dropped is a programming
  // error and aborts.
  base::Bytes Pad(std::span<const uint8_t> x) const;

  // PAD(g^x mod N) with x = H(salt | H(user | ":" | password)). The
  // intermediate hashes are wiped before it returns.
  base::Bytes Verifier(std::string_view user, std::string_view password, std::span<const uint8_t> salt) const;

  // A server for one attempt. `secret` is the exponent b (32 random bytes;
  // the caller wipes its copy). Throws Error(kWeakSecret) for a secret
  // shorter than 32 bytes or all zero, Error(kInvalidPublicKey) for a bad
  // verifier or B = 0.
  Server NewServer(std::string_view user, std::span<const uint8_t> salt, std::span<const uint8_t> verifier,
                   std::span<const uint8_t> secret) const;

 private:
  Group(std::string_view prime_hex, uint8_t generator);
  friend class Server;

  base::Bytes n_;        // bytes(N), no padding
  base::Bytes g_;        // PAD(g)
  base::Bytes k_;        // H(bytes(N) | PAD(g))
  base::Bytes ng_xor_;   // H(bytes(N)) XOR H(PAD(g))
};

// Move-only; K is wiped on destruction.
struct SessionKeys {
  base::Bytes key;           // K = H(PAD(S)), 32 bytes
  base::Bytes server_proof;  // M2 = H(PAD(A) | M1 | K), 32 bytes

  SessionKeys(base::Bytes k, base::Bytes m2) : key(std::move(k)), server_proof(std::move(m2)) {}
  SessionKeys(SessionKeys&&) noexcept = default;
  SessionKeys& operator=(SessionKeys&&) noexcept;
  ~SessionKeys();
};

// One pairing attempt. Serves a single Verify; the caller serialises use.
// The secret exponent is wiped by Verify and on destruction.
class Server {
 public:
  // A moved-from Server refuses Verify with Error(kServerUsed).
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // PAD(B), the value sent to the app.
  const base::Bytes& B() const { return b_pub_; }

  // Checks A and the client's proof M1, once: the first call uses the
  // server up whatever its outcome, later calls throw Error(kServerUsed).
  // Throws Error(kInvalidPublicKey) for a bad A or u = 0,
  // Error(kProofMismatch) for a wrong proof; the proof comparison takes the
  // same time wherever the bytes differ.
  SessionKeys Verify(std::span<const uint8_t> a, std::span<const uint8_t> m1);

 private:
  friend class Group;
  Server() = default;

  const Group* group_ = nullptr;
  std::string user_;
  base::Bytes salt_;
  base::Bytes v_;      // PAD(v)
  base::Bytes b_;      // secret exponent; empty once Verify ran
  base::Bytes b_pub_;  // PAD(B)
  bool used_ = false;
};

}  // namespace tavrel::srp
