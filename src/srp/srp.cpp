#include "srp/srp.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/secret_equal.h"

namespace tavrel::srp {
namespace {

// RFC 5054, appendix A, the 3072-bit group.
constexpr std::string_view kPrime3072 =
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08"
    "8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B"
    "302B0A6D F25F1437 4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9"
    "A637ED6B 0BFF5CB6 F406B7ED EE386BFB 5A899FA5 AE9F2411 7C4B1FE6"
    "49286651 ECE45B3D C2007CB8 A163BF05 98DA4836 1C55D39A 69163FA8"
    "FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB 9ED52907 7096966D"
    "670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B E39E772C"
    "180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718"
    "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D"
    "04507A33 A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D"
    "B3970F85 A6E1E4C7 ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226"
    "1AD2EE6B F12FFA06 D98A0864 D8760273 3EC86A64 521F2B18 177B200C"
    "BBE11757 7A615D6C 770988C0 BAD946E2 08E24FA0 74E5AB31 43DB5BFC"
    "E0FD108E 4B82D120 A93AD2CA FFFFFFFF FFFFFFFF";

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

[[noreturn]] void OutOfMemory() {
  // Allocation failure inside the big-number library: nothing sane to do.
  std::abort();
}

Bn NewBn() {
  Bn b(BN_new());
  if (!b) OutOfMemory();
  return b;
}

Bn FromBytes(std::span<const uint8_t> bytes) {
  Bn b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!b) OutOfMemory();
  return b;
}

BnCtx NewCtx() {
  BnCtx c(BN_CTX_secure_new());
  if (!c) OutOfMemory();
  return c;
}

base::Bytes ToPadded(const BIGNUM* x, size_t size) {
  base::Bytes out(size);
  if (BN_bn2binpad(x, out.data(), static_cast<int>(size)) < 0) std::abort();
  return out;
}

// r = base^exp mod N; `exp` is secret, so the exponentiation runs in
// constant time.
Bn ModExpSecret(const BIGNUM* base, const BIGNUM* exp, const BIGNUM* n, BN_CTX* ctx) {
  Bn r = NewBn();
  if (BN_mod_exp_mont_consttime(r.get(), base, exp, n, ctx, nullptr) != 1) OutOfMemory();
  return r;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) OutOfMemory();
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& Add(std::span<const uint8_t> data) {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) OutOfMemory();
    return *this;
  }
  Sha256& Add(std::string_view text) { return Add(base::AsBytes(text)); }
  base::Bytes Sum() {
    base::Bytes out(32);
    if (EVP_DigestFinal_ex(ctx_, out.data(), nullptr) != 1) OutOfMemory();
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Refuses anything but exactly `size` bytes holding 0 < x < N.
Bn CheckPublic(std::span<const uint8_t> value, size_t size, const BIGNUM* n) {
  if (value.size() != size) throw Error(kInvalidPublicKey);
  Bn x = FromBytes(value);
  if (BN_is_zero(x.get()) || BN_cmp(x.get(), n) >= 0) throw Error(kInvalidPublicKey);
  return x;
}

}  // namespace

const Group& Group::Default() {
  static const Group group(kPrime3072, 5);
  return group;
}

Group::Group(std::string_view prime_hex, uint8_t generator) {
  std::string hex;
  for (char c : prime_hex) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') hex += c;
  }
  auto n = base::HexDecode(hex);
  if (!n || n->empty() || (*n)[0] == 0) {
    // The prime is a constant: a text that does not parse is a broken build.
    std::fputs("srp: bad prime\n", stderr);
    std::abort();
  }
  n_ = std::move(*n);
  uint8_t g[1] = {generator};
  g_ = Pad(g);
  k_ = Sha256().Add(n_).Add(g_).Sum();
  base::Bytes hn = Sha256().Add(n_).Sum();
  base::Bytes hg = Sha256().Add(g_).Sum();
  ng_xor_.resize(hn.size());
  for (size_t i = 0; i < hn.size(); ++i) ng_xor_[i] = hn[i] ^ hg[i];
}

base::Bytes Group::Pad(std::span<const uint8_t> x) const {
  while (!x.empty() && x.front() == 0) x = x.subspan(1);
  if (x.size() > Size()) std::abort();
  base::Bytes out(Size() - x.size(), 0);
  out.insert(out.end(), x.begin(), x.end());
  return out;
}

base::Bytes Group::Verifier(std::string_view user, std::string_view password,
                            std::span<const uint8_t> salt) const {
  base::Bytes inner = Sha256().Add(user).Add(":").Add(password).Sum();
  base::Bytes xh = Sha256().Add(salt).Add(inner).Sum();
  OPENSSL_cleanse(inner.data(), inner.size());
  BnCtx ctx = NewCtx();
  Bn n = FromBytes(n_), g = FromBytes(g_), x = FromBytes(xh);
  Bn v = ModExpSecret(g.get(), x.get(), n.get(), ctx.get());
  OPENSSL_cleanse(xh.data(), xh.size());
  return ToPadded(v.get(), Size());
}

Server Group::NewServer(std::string_view user, std::span<const uint8_t> salt, std::span<const uint8_t> verifier,
                        std::span<const uint8_t> secret) const {
  // A zero b makes B = k*v, which gives the verifier away; a short one is
  // open to search.
  if (secret.size() < 32 || std::all_of(secret.begin(), secret.end(), [](uint8_t c) { return c == 0; })) {
    throw Error(kWeakSecret);
  }
  BnCtx ctx = NewCtx();
  Bn n = FromBytes(n_);
  Bn v = CheckPublic(verifier, Size(), n.get());
  Bn b = FromBytes(secret);
  Bn g = FromBytes(g_), k = FromBytes(k_);

  // B = (k*v + g^b) mod N
  Bn gb = ModExpSecret(g.get(), b.get(), n.get(), ctx.get());
  Bn kv = NewBn(), big_b = NewBn();
  if (BN_mod_mul(kv.get(), k.get(), v.get(), n.get(), ctx.get()) != 1 ||
      BN_mod_add(big_b.get(), kv.get(), gb.get(), n.get(), ctx.get()) != 1) {
    OutOfMemory();
  }
  if (BN_is_zero(big_b.get())) throw Error(kInvalidPublicKey);

  Server s;
  s.group_ = this;
  s.user_ = std::string(user);
  s.salt_.assign(salt.begin(), salt.end());
  s.v_.assign(verifier.begin(), verifier.end());
  s.b_.assign(secret.begin(), secret.end());
  s.b_pub_ = ToPadded(big_b.get(), Size());
  return s;
}

// A moved-from server has no b left and refuses to verify.
Server::Server(Server&& other) noexcept
    : group_(other.group_),
      user_(std::move(other.user_)),
      salt_(std::move(other.salt_)),
      v_(std::move(other.v_)),
      b_(std::move(other.b_)),
      b_pub_(std::move(other.b_pub_)),
      used_(std::exchange(other.used_, true)) {}
Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    OPENSSL_cleanse(b_.data(), b_.size());
    group_ = other.group_;
    user_ = std::move(other.user_);
    salt_ = std::move(other.salt_);
    v_ = std::move(other.v_);
    b_ = std::move(other.b_);
    b_pub_ = std::move(other.b_pub_);
    used_ = std::exchange(other.used_, true);
  }
  return *this;
}
Server::~Server() { OPENSSL_cleanse(b_.data(), b_.size()); }

SessionKeys& SessionKeys::operator=(SessionKeys&& other) noexcept {
  if (this != &other) {
    OPENSSL_cleanse(key.data(), key.size());
    key = std::move(other.key);
    server_proof = std::move(other.server_proof);
  }
  return *this;
}
SessionKeys::~SessionKeys() { OPENSSL_cleanse(key.data(), key.size()); }

SessionKeys Server::Verify(std::span<const uint8_t> a, std::span<const uint8_t> m1) {
  if (std::exchange(used_, true)) throw Error(kServerUsed);
  // b serves this one run; it is wiped however the run ends.
  Bn b = FromBytes(b_);
  OPENSSL_cleanse(b_.data(), b_.size());
  b_.clear();
  const Group& grp = *group_;
  BnCtx ctx = NewCtx();
  Bn n = FromBytes(grp.n_);
  Bn big_a = CheckPublic(a, grp.Size(), n.get());

  Bn u = FromBytes(Sha256().Add(a).Add(b_pub_).Sum());
  if (BN_is_zero(u.get())) throw Error(kInvalidPublicKey);

  // S = (A * v^u)^b mod N
  Bn v = FromBytes(v_);
  Bn vu = ModExpSecret(v.get(), u.get(), n.get(), ctx.get());
  Bn avu = NewBn();
  if (BN_mod_mul(avu.get(), big_a.get(), vu.get(), n.get(), ctx.get()) != 1) OutOfMemory();
  Bn s = ModExpSecret(avu.get(), b.get(), n.get(), ctx.get());
  base::Bytes s_pad = ToPadded(s.get(), grp.Size());
  base::Bytes key = Sha256().Add(s_pad).Sum();
  OPENSSL_cleanse(s_pad.data(), s_pad.size());

  base::Bytes expected = Sha256()
                             .Add(grp.ng_xor_)
                             .Add(Sha256().Add(user_).Sum())
                             .Add(salt_)
                             .Add(a)
                             .Add(b_pub_)
                             .Add(key)
                             .Sum();
  if (!base::SecretEqual(m1, expected)) {
    OPENSSL_cleanse(key.data(), key.size());
    throw Error(kProofMismatch);
  }
  base::Bytes m2 = Sha256().Add(a).Add(expected).Add(key).Sum();
  return SessionKeys(std::move(key), std::move(m2));
}

}  // namespace tavrel::srp
