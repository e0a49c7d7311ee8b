#include "webrtc/dtls_transport.h"

#include <deque>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "base/error.h"
#include "webrtc/srtp_session.h"

namespace tavrel::webrtc {
namespace {

DtlsFingerprint FingerprintOf(const DtlsCertificate& cert) { return *DtlsFingerprint::Parse(cert.fingerprint()); }

// Two transports joined in memory; records are delivered one at a time.
struct Pair {
  std::shared_ptr<const DtlsCertificate> client_cert = DtlsCertificate::Generate();
  std::shared_ptr<const DtlsCertificate> server_cert = DtlsCertificate::Generate();
  std::deque<std::vector<uint8_t>> to_client, to_server;
  std::vector<std::vector<uint8_t>> client_app, server_app;
  DtlsTransport client;
  DtlsTransport server;

  explicit Pair(bool tamper = false)
      : client(client_cert, DtlsRole::kClient, {Expected(*server_cert, tamper)},
               [this](std::span<const uint8_t> d) { to_server.emplace_back(d.begin(), d.end()); }),
        server(server_cert, DtlsRole::kServer, {FingerprintOf(*client_cert)},
               [this](std::span<const uint8_t> d) { to_client.emplace_back(d.begin(), d.end()); }) {}

  static DtlsFingerprint Expected(const DtlsCertificate& cert, bool tamper) {
    DtlsFingerprint fp = FingerprintOf(cert);
    if (tamper) fp.value[0] = fp.value[0] == 'A' ? 'B' : 'A';
    return fp;
  }

  void Run() {
    client.Start(0);
    for (int i = 0; i < 50 && (!to_client.empty() || !to_server.empty()); ++i) {
      while (!to_server.empty()) {
        auto d = std::move(to_server.front());
        to_server.pop_front();
        server.Receive(d, 0, server_app);
      }
      while (!to_client.empty()) {
        auto d = std::move(to_client.front());
        to_client.pop_front();
        client.Receive(d, 0, client_app);
      }
    }
  }
};

TEST(DtlsTransportTest, HandshakeExportsMatchingSrtpKeys) {
  Pair p;
  p.Run();
  ASSERT_EQ(p.client.state(), DtlsState::kConnected) << p.client.failure();
  ASSERT_EQ(p.server.state(), DtlsState::kConnected) << p.server.failure();
  const auto& ck = *p.client.srtp_keys();
  const auto& sk = *p.server.srtp_keys();
  EXPECT_EQ(ck.profile, sk.profile);
  EXPECT_EQ(ck.local, sk.remote);
  EXPECT_EQ(ck.remote, sk.local);

  // Application data (SCTP) both ways.
  std::vector<uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(p.client.Send(hello));
  p.Run();
  ASSERT_EQ(p.server_app.size(), 1u);
  EXPECT_EQ(p.server_app[0], hello);

  // SRTP from one side is readable on the other.
  SrtpSession out(ck.profile, ck.local, SrtpSession::Direction::kOutbound);
  SrtpSession in(sk.profile, sk.remote, SrtpSession::Direction::kInbound);
  std::vector<uint8_t> rtp = {0x80, 96, 0, 1, 0, 0, 0, 10, 0, 0, 0, 42, 'm', 'e', 'd', 'i', 'a'};
  auto packet = rtp;
  ASSERT_TRUE(out.ProtectRtp(packet));
  EXPECT_NE(packet, rtp);
  ASSERT_TRUE(in.UnprotectRtp(packet));
  EXPECT_EQ(packet, rtp);
  auto replay = packet;
  ASSERT_TRUE(out.ProtectRtp(replay = rtp));
  EXPECT_FALSE(in.UnprotectRtp(replay));  // the same packet twice is a replay
}

TEST(DtlsTransportTest, RefusesPeerWithOtherFingerprint) {
  Pair p(/*tamper=*/true);
  p.Run();
  EXPECT_EQ(p.client.state(), DtlsState::kFailed);
  EXPECT_NE(p.client.failure().find("fingerprint"), std::string::npos);
  EXPECT_FALSE(p.client.srtp_keys());
  EXPECT_NE(p.server.state(), DtlsState::kConnected);
}

TEST(DtlsTransportTest, IgnoresGarbage) {
  Pair p;
  std::vector<std::vector<uint8_t>> app;
  std::vector<uint8_t> junk = {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2};
  p.server.Receive(junk, 0, app);
  EXPECT_NE(p.server.state(), DtlsState::kConnected);
  EXPECT_TRUE(app.empty());
}

// A viewer's DTLS client offering the SRTP profiles it lists, in its own
// order, against our transport as the answering (server) side.
std::optional<SrtpProfile> AgreedWithViewerOffering(const char* profiles) {
  auto viewer_cert = DtlsCertificate::Generate();
  std::deque<std::vector<uint8_t>> to_viewer;
  DtlsTransport hub(DtlsCertificate::Generate(), DtlsRole::kServer, {FingerprintOf(*viewer_cert)},
                    [&](std::span<const uint8_t> d) { to_viewer.emplace_back(d.begin(), d.end()); });
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  SSL_CTX_use_certificate(ctx, viewer_cert->certificate());
  SSL_CTX_use_PrivateKey(ctx, viewer_cert->key());
  EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx, profiles), 0);
  SSL* viewer = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(viewer, in, out);
  SSL_set_connect_state(viewer);
  std::vector<std::vector<uint8_t>> app;
  for (int i = 0; i < 50 && hub.state() != DtlsState::kConnected; ++i) {
    SSL_do_handshake(viewer);
    std::vector<uint8_t> datagram(BIO_ctrl_pending(out));
    if (!datagram.empty()) {
      BIO_read(out, datagram.data(), int(datagram.size()));
      hub.Receive(datagram, 0, app);
    }
    for (; !to_viewer.empty(); to_viewer.pop_front()) BIO_write(in, to_viewer.front().data(), int(to_viewer.front().size()));
  }
  SSL_free(viewer);
  SSL_CTX_free(ctx);
  if (!hub.srtp_keys()) return std::nullopt;
  return hub.srtp_keys()->profile;
}

TEST(DtlsTransportTest, AnswersWithGcmWheneverTheViewerOffersIt) {
  struct Case {
    const char* offered;
    std::optional<SrtpProfile> agreed;
  };
  const Case cases[] = {
      {"SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80", SrtpProfile::kAeadAes128Gcm},
      {"SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", SrtpProfile::kAeadAes128Gcm},  // viewer's order aside
      {"SRTP_AEAD_AES_256_GCM:SRTP_AES128_CM_SHA1_80", SrtpProfile::kAes128CmSha1_80},
      {"SRTP_AES128_CM_SHA1_80", SrtpProfile::kAes128CmSha1_80},
      {"SRTP_AES128_CM_SHA1_32", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AgreedWithViewerOffering(c.offered), c.agreed) << c.offered;
}

TEST(SrtpSessionTest, ProfilesAndBrokenInput) {
  for (auto profile : {SrtpProfile::kAes128CmSha1_80, SrtpProfile::kAeadAes128Gcm}) {
    std::vector<uint8_t> key(SrtpKeyLength(profile) + SrtpSaltLength(profile), 7);
    SrtpSession out(profile, key, SrtpSession::Direction::kOutbound);
    SrtpSession in(profile, key, SrtpSession::Direction::kInbound);
    std::vector<uint8_t> rtcp = {0x81, 201, 0, 1, 0, 0, 0, 1};
    auto packet = rtcp;
    ASSERT_TRUE(out.ProtectRtcp(packet));
    auto tampered = packet;
    tampered[9] ^= 1;
    EXPECT_FALSE(in.UnprotectRtcp(tampered));
    ASSERT_TRUE(in.UnprotectRtcp(packet));
    EXPECT_EQ(packet, rtcp);
    std::vector<uint8_t> tiny = {0x80, 96};
    EXPECT_FALSE(in.UnprotectRtp(tiny));
  }
  std::vector<uint8_t> short_key(10);
  EXPECT_THROW(SrtpSession(SrtpProfile::kAes128CmSha1_80, short_key, SrtpSession::Direction::kInbound), tavrel::Error);
}

}  // namespace
}  // namespace tavrel::webrtc
