#include "webrtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>

#include "base/error.h"
#include "base/text.h"

namespace tavrel::webrtc {
namespace {

// Record sizes stay under typical path MTUs once ICE and TURN headers are
// added.
constexpr long kMtu = 1200;
constexpr char kCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA";

// OpenSSL's list of the SRTP suites offered (RFC 5764 names).
std::string SrtpProfileList(const std::vector<SrtpProfile>& profiles) {
  if (profiles.empty()) return "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
  std::string list;
  for (SrtpProfile p : profiles) {
    if (!list.empty()) list += ':';
    list += p == SrtpProfile::kAeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
  }
  return list;
}

int ExIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A write-only BIO that hands every record flight OpenSSL writes to the
// transport's send function as one datagram.
int OutWrite(BIO* bio, const char* data, int len) {
  auto* send = static_cast<DtlsTransport::SendFn*>(BIO_get_data(bio));
  (*send)({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)});
  return len;
}

long OutCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

BIO_METHOD* OutMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrel dtls out");
    BIO_meth_set_write(m, OutWrite);
    BIO_meth_set_ctrl(m, OutCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

std::optional<DtlsFingerprint> DtlsFingerprint::Parse(std::string_view text) {
  size_t space = text.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  std::string_view value = base::Trim(text.substr(space + 1));
  if (value.empty() || value.size() > 191) return std::nullopt;
  for (char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':') return std::nullopt;
  }
  return DtlsFingerprint{base::Lower(text.substr(0, space)), std::string(value)};
}

DtlsTransport::DtlsTransport(std::shared_ptr<const DtlsCertificate> certificate, DtlsRole role,
                             std::vector<DtlsFingerprint> remote_fingerprints, SendFn send,
                             const std::vector<SrtpProfile>& srtp_profiles)
    : certificate_(std::move(certificate)),
      role_(role),
      remote_fingerprints_(std::move(remote_fingerprints)),
      send_(std::move(send)) {
  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) throw tavrel::Error("tavrel: dtls: no context", "dtls");
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx_, certificate_->certificate());
  SSL_CTX_use_PrivateKey(ctx_, certificate_->key());
  SSL_CTX_set_cipher_list(ctx_, kCiphers);
  // use_srtp returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx_, SrtpProfileList(srtp_profiles).c_str()) != 0) {
    SSL_CTX_free(ctx_);
    throw tavrel::Error("tavrel: dtls: use_srtp refused", "dtls");
  }
  // Peers present self-signed certificates; trust comes from the SDP
  // fingerprint, checked in VerifyPeer.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyPeer);
  SSL_CTX_set_read_ahead(ctx_, 1);

  ssl_ = SSL_new(ctx_);
  SSL_set_ex_data(ssl_, ExIndex(), this);
  in_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in_, -1);
  BIO* out = BIO_new(OutMethod());
  BIO_set_data(out, &send_);
  SSL_set_bio(ssl_, in_, out);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_link_mtu(ssl_, kMtu);
  if (role_ == DtlsRole::kClient) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

DtlsTransport::~DtlsTransport() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

int DtlsTransport::VerifyPeer(int, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, ExIndex()));
  // Only the peer's own certificate matters; a chain above it is not used.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  for (const auto& fp : self->remote_fingerprints_) {
    auto digest = CertificateDigest(cert, fp.hash);
    if (digest && base::EqualFold(*digest, fp.value)) {
      self->peer_checked_ = true;
      return 1;
    }
  }
  self->failure_ = "peer certificate does not match the fingerprint";
  return 0;
}

void DtlsTransport::Start(int64_t now_ms) {
  if (state_ != DtlsState::kNew) return;
  state_ = DtlsState::kConnecting;
  Advance(now_ms);
}

void DtlsTransport::Advance(int64_t now_ms) {
  if (state_ != DtlsState::kConnecting) return;
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    timer_ms_ = 0;
    if (!peer_checked_) return Fail("peer sent no certificate");
    if (!ExportKeys()) return Fail("no SRTP profile was agreed");
    state_ = DtlsState::kConnected;
    return;
  }
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    ArmTimer(now_ms);
    return;
  }
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  ERR_clear_error();
  Fail(failure_.empty() ? std::string("handshake failed: ") + buf : failure_);
}

void DtlsTransport::ArmTimer(int64_t now_ms) {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
    timer_ms_ = now_ms + tv.tv_sec * 1000 + tv.tv_usec / 1000;
  } else {
    timer_ms_ = 0;
  }
}

void DtlsTransport::Fail(std::string why) {
  state_ = DtlsState::kFailed;
  timer_ms_ = 0;
  if (failure_.empty()) failure_ = std::move(why);
}

bool DtlsTransport::ExportKeys() {
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
  if (!p) return false;
  SrtpProfile profile;
  if (p->id == SRTP_AES128_CM_SHA1_80) {
    profile = SrtpProfile::kAes128CmSha1_80;
  } else if (p->id == SRTP_AEAD_AES_128_GCM) {
    profile = SrtpProfile::kAeadAes128Gcm;
  } else {
    return false;
  }
  size_t key = SrtpKeyLength(profile);
  size_t salt = SrtpSaltLength(profile);
  std::vector<uint8_t> material(2 * (key + salt));
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl_, material.data(), material.size(), kLabel, sizeof(kLabel) - 1, nullptr, 0,
                                 0) != 1) {
    return false;
  }
  // client key | server key | client salt | server salt (RFC 5764 §4.2).
  auto pick = [&](bool client) {
    std::vector<uint8_t> out(material.begin() + (client ? 0 : key), material.begin() + (client ? key : 2 * key));
    size_t salt_at = 2 * key + (client ? 0 : salt);
    out.insert(out.end(), material.begin() + salt_at, material.begin() + salt_at + salt);
    return out;
  };
  bool client = role_ == DtlsRole::kClient;
  keys_ = SrtpKeys{profile, pick(client), pick(!client)};
  return true;
}

void DtlsTransport::Receive(std::span<const uint8_t> datagram, int64_t now_ms,
                            std::vector<std::vector<uint8_t>>& app_data) {
  if (state_ == DtlsState::kFailed || state_ == DtlsState::kClosed || datagram.empty()) return;
  if (state_ == DtlsState::kNew) state_ = DtlsState::kConnecting;
  BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
  if (state_ == DtlsState::kConnecting) Advance(now_ms);
  if (state_ != DtlsState::kConnected) {
    (void)BIO_reset(in_);
    return;
  }
  uint8_t buf[16384];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof(buf));
    if (n > 0) {
      app_data.emplace_back(buf, buf + n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) {
      state_ = DtlsState::kClosed;
    } else if (err != SSL_ERROR_WANT_READ) {
      // A bad record is dropped; DTLS does not end on it.
      ERR_clear_error();
    }
    break;
  }
  (void)BIO_reset(in_);
}

void DtlsTransport::Tick(int64_t now_ms) {
  if (state_ != DtlsState::kConnecting || timer_ms_ == 0 || now_ms < timer_ms_) return;
  if (DTLSv1_handle_timeout(ssl_) < 0) return Fail("handshake timed out");
  ArmTimer(now_ms);
}

bool DtlsTransport::Send(std::span<const uint8_t> data) {
  if (state_ != DtlsState::kConnected || data.empty()) return false;
  return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
}

void DtlsTransport::Close() {
  if (state_ == DtlsState::kConnected) SSL_shutdown(ssl_);
  state_ = DtlsState::kClosed;
  timer_ms_ = 0;
}

}  // namespace tavrel::webrtc
