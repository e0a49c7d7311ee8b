// DTLS 1.2 over ICE (RFC 5764, RFC 8842) with OpenSSL working on memory
// buffers: records come in through Receive, go out through the send
// function, and after the handshake the SRTP keys are exported and
// application data (SCTP) flows both ways.
//
// The peer's certificate is accepted only when its digest equals one of the
// fingerprints of the peer's SDP; otherwise the handshake fails. Not
// thread-safe: its owner serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/dtls_certificate.h"
#include "webrtc/srtp_session.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace tavrel::webrtc {

enum class DtlsRole { kClient, kServer };
enum class DtlsState { kNew, kConnecting, kConnected, kFailed, kClosed };

// One a=fingerprint value: "sha-256" and "AB:CD:...".
struct DtlsFingerprint {
  std::string hash;
  std::string value;
  // From "sha-256 AB:CD:..."; nullopt when not of that shape.
  static std::optional<DtlsFingerprint> Parse(std::string_view text);
};

struct SrtpKeys {
  SrtpProfile profile;
  std::vector<uint8_t> local;   // key || salt for what we send
  std::vector<uint8_t> remote;  // key || salt for what we receive
};

class DtlsTransport {
 public:
  using SendFn = std::function<void(std::span<const uint8_t> datagram)>;

  // `srtp_profiles`: the SRTP suites offered, preferred first; empty
  // offers AEAD_AES_128_GCM, then AES_CM_128_HMAC_SHA1_80.
  DtlsTransport(std::shared_ptr<const DtlsCertificate> certificate, DtlsRole role,
                std::vector<DtlsFingerprint> remote_fingerprints, SendFn send,
                const std::vector<SrtpProfile>& srtp_profiles = {});
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake (the client sends its hello). Idempotent.
  void Start(int64_t now_ms);
  // One datagram whose first byte is 20..63. Application data it carries
  // is appended to `app_data`.
  void Receive(std::span<const uint8_t> datagram, int64_t now_ms, std::vector<std::vector<uint8_t>>& app_data);
  // Retransmits the last flight when its timer has run out.
  void Tick(int64_t now_ms);
  // Application data after the handshake; false before it or after close.
  bool Send(std::span<const uint8_t> data);
  // Sends close_notify once.
  void Close();

  DtlsState state() const { return state_; }
  DtlsRole role() const { return role_; }
  // Set once the handshake is done.
  const std::optional<SrtpKeys>& srtp_keys() const { return keys_; }
  // Why the handshake failed, for the log.
  const std::string& failure() const { return failure_; }

 private:
  void Advance(int64_t now_ms);
  void Fail(std::string why);
  void ArmTimer(int64_t now_ms);
  bool ExportKeys();
  static int VerifyPeer(int preverify, X509_STORE_CTX* ctx);

  std::shared_ptr<const DtlsCertificate> certificate_;
  DtlsRole role_;
  std::vector<DtlsFingerprint> remote_fingerprints_;
  SendFn send_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  DtlsState state_ = DtlsState::kNew;
  int64_t timer_ms_ = 0;  // 0 when no retransmission is pending
  bool peer_checked_ = false;
  std::optional<SrtpKeys> keys_;
  std::string failure_;
};

}  // namespace tavrel::webrtc
