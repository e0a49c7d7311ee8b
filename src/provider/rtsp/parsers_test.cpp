// Table tests of the parsers of camera bytes: RTSP replies and frames,
// authentication challenges, SDP and RTP headers.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/error.h"
#include "provider/rtsp/auth.h"
#include "provider/rtsp/message.h"
#include "provider/rtsp/rtp.h"
#include "provider/rtsp/sdp.h"

namespace tavrel::provider::rtsp {
namespace {

std::span<const uint8_t> B(std::string_view s) { return base::AsBytes(s); }

TEST(Message, ReplyWithBody) {
  const std::string text =
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\ncontent-length: 5\r\n\r\nv=0\r\nEXTRA";
  Item it = ParseItem(B(text));
  ASSERT_EQ(it.kind, Item::kMessage);
  EXPECT_EQ(it.message.status, 200);
  EXPECT_EQ(it.message.reason, "OK");
  EXPECT_EQ(it.message.CSeq(), 3);
  EXPECT_EQ(it.message.body, "v=0\r\n");
  EXPECT_EQ(it.consumed, text.size() - 5);
  // Every shorter prefix asks for more bytes.
  for (size_t n = 0; n < it.consumed; ++n) EXPECT_EQ(ParseItem(B(text.substr(0, n))).kind, Item::kNone) << n;
}

TEST(Message, InterleavedAndServerRequest) {
  const std::string frame("$\x02\x00\x03" "abc", 7);
  Item it = ParseItem(B(frame));
  ASSERT_EQ(it.kind, Item::kInterleaved);
  EXPECT_EQ(it.frame.channel, 2);
  EXPECT_EQ(it.frame.data.size(), 3u);
  Item req = ParseItem(B("GET_PARAMETER rtsp://x/ RTSP/1.0\nCSeq: 1\n\n"));
  ASSERT_EQ(req.kind, Item::kMessage);
  EXPECT_EQ(req.message.method, "GET_PARAMETER");
  EXPECT_EQ(req.message.status, 0);
}

TEST(Message, BrokenInput) {
  const std::string big_header = "RTSP/1.0 200 OK\r\nX: " + std::string(kMaxHeaderBytes, 'a');
  std::string many = "RTSP/1.0 200 OK\r\n";
  for (size_t i = 0; i <= kMaxHeaders + 1; ++i) many += "X: y\r\n";
  many += "\r\n";
  for (const std::string& bad : {std::string("HTTP/1.1 200 OK\r\n\r\n"), std::string("RTSP/1.0 abc OK\r\n\r\n"),
                                 std::string("RTSP/1.0 200 OK\r\nno colon\r\n\r\n"),
                                 std::string("RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n"),
                                 std::string("RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n"),
                                 std::string("\r\n"), big_header, many})
    EXPECT_THROW(ParseItem(B(bad)), Error) << bad.substr(0, 40);
}

TEST(Auth, DigestAnswerMatchesRfc2617Example) {
  // The challenge of RFC 2617's worked example; the cnonce is random, so the
  // answer's fields are checked rather than its hash.
  AuthChallenge c = ParseAuthChallenge(
      R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  EXPECT_EQ(c.scheme, "digest");
  EXPECT_EQ(c.params["realm"], "testrealm@host.com");
  EXPECT_EQ(c.params["qop"], "auth,auth-int");
  Authenticator a("Mufasa", "Circle Of Life");
  EXPECT_EQ(a.Header("GET", "/dir/index.html"), "");  // nothing before a challenge
  ASSERT_TRUE(a.Accept({std::string(R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")")}));
  const std::string h = a.Header("GET", "/dir/index.html");
  EXPECT_NE(h.find("qop=auth, nc=00000001"), std::string::npos) << h;
  EXPECT_NE(h.find(R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")"), std::string::npos);
  EXPECT_EQ(h.find("Circle"), std::string::npos);
}

TEST(Auth, NoQopDigestAndSchemeChoice) {
  Authenticator a("user", "pass");
  // Basic is used only when nothing better is offered.
  ASSERT_TRUE(a.Accept({"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"abc\""}));
  const std::string h = a.Header("DESCRIBE", "rtsp://h/s");
  EXPECT_TRUE(h.starts_with("Digest ")) << h;
  // HA1 = md5(user:cam:pass), HA2 = md5(DESCRIBE:rtsp://h/s), response = md5(HA1:abc:HA2).
  EXPECT_NE(h.find("response=\"5d9ce433736944e27b456933aa47f780\""), std::string::npos) << h;
  Authenticator basic("user", "pass");
  ASSERT_TRUE(basic.Accept({"Basic realm=\"cam\""}));
  EXPECT_EQ(basic.Header("DESCRIBE", "x"), "Basic dXNlcjpwYXNz");
  Authenticator none("", "");
  EXPECT_FALSE(none.Accept({"Basic realm=\"cam\""}));
  Authenticator odd("u", "p");
  EXPECT_FALSE(odd.Accept({"Negotiate abc", "Digest realm=\"x\"", "Digest nonce=\"n\", algorithm=SHA-512"}));
}

TEST(Auth, BrokenChallenges) {
  for (std::string_view h : {"", "Digest", "Digest realm", "Digest realm=\"unterminated", ",,,=", "Digest =x, =, a="}) {
    AuthChallenge c = ParseAuthChallenge(h);  // never throws, never reads past the text
    (void)c;
  }
  Authenticator a("u\r\nX: y", "p");
  ASSERT_TRUE(a.Accept({"Digest realm=\"r\", nonce=\"n\""}));
  EXPECT_EQ(a.Header("DESCRIBE", "rtsp://h/").find('\n'), std::string::npos);
}

TEST(Sdp, CameraDescription) {
  const Sdp s = ParseSdp(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=cam\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\na=control:trackID=0\r\n"
      "m=audio 0 RTP/AVP 8 0\r\na=control:rtsp://10.0.0.2/s/trackID=1\r\n"
      "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n");
  EXPECT_EQ(s.control, "*");
  ASSERT_EQ(s.medias.size(), 3u);
  EXPECT_EQ(s.medias[0].kind, "video");
  EXPECT_EQ(s.medias[0].codecs[0].name, "H264");
  EXPECT_EQ(s.medias[0].codecs[0].clock_rate, 90000u);
  EXPECT_NE(s.medias[0].codecs[0].fmtp.find("sprop-parameter-sets"), std::string::npos);
  EXPECT_EQ(s.medias[1].codecs.size(), 2u);
  EXPECT_EQ(s.medias[1].codecs[0].name, "PCMA");
  EXPECT_EQ(s.medias[1].codecs[1].name, "PCMU");
  EXPECT_EQ(ResolveControl("rtsp://10.0.0.2/s", s.medias[0].control), "rtsp://10.0.0.2/s/trackID=0");
  EXPECT_EQ(ResolveControl("rtsp://10.0.0.2/s/", s.medias[0].control), "rtsp://10.0.0.2/s/trackID=0");
  EXPECT_EQ(ResolveControl("rtsp://10.0.0.2/s", s.medias[1].control), "rtsp://10.0.0.2/s/trackID=1");
  EXPECT_EQ(ResolveControl("rtsp://10.0.0.2/s", s.control), "rtsp://10.0.0.2/s");
}

TEST(Sdp, BrokenInput) {
  std::string many = "v=0\n";
  for (size_t i = 0; i <= kMaxSdpMedias; ++i) many += "m=video 0 RTP/AVP 96\n";
  for (const std::string& bad : {std::string(""), std::string("garbage"), std::string("v=0\nm=video\n"),
                                 std::string("v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/abc\n"),
                                 std::string("v=0\nm=video 0 RTP/AVP 96\na=rtpmap:300 H264/90000\n"), many})
    EXPECT_THROW(ParseSdp(bad), Error) << bad.substr(0, 40);
  // Odd but harmless lines are passed over.
  EXPECT_NO_THROW(ParseSdp("v=0\nm=video 0 RTP/AVP 96 x\na=fmtp:abc\na=rtpmap:97 H265/90000\n"));
}

TEST(Rtp, HeaderFields) {
  // Version 2, padding, one CSRC, an extension of one word, marker, PT 96.
  std::vector<uint8_t> p = {0xb1, 0xe0, 0x12, 0x34, 0, 0, 0x01, 0x00, 1, 2, 3, 4,  // fixed header
                            9, 9, 9, 9,                                              // CSRC
                            0xbe, 0xde, 0, 1, 7, 7, 7, 7,                            // extension
                            0x65, 0x88,                                              // payload
                            0, 0, 3};                                                // padding of 3
  auto r = ParseRtp(p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->marker);
  EXPECT_EQ(r->payload_type, 96);
  EXPECT_EQ(r->sequence, 0x1234);
  EXPECT_EQ(r->timestamp, 0x100u);
  ASSERT_EQ(r->payload.size(), 2u);
  EXPECT_EQ(r->payload[0], 0x65);
}

TEST(Rtp, BrokenInput) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0},                         // short
      {0x40, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 5},                   // version 1
      {0x8f, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 5},                   // 15 CSRCs missing
      {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xbe, 0xde, 0, 9},    // extension past the end
      {0xa0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 200},              // padding past the end
      {0xa0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 0},                // padding of zero
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseRtp(b)) << b.size();
}

}  // namespace
}  // namespace tavrel::provider::rtsp
