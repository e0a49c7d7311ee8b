#include "live/rtc_errors.h"

#include <gtest/gtest.h>

#include "live/errors.h"
#include "live/rtc_offer.h"

namespace tavrel::live {
namespace {

TEST(RtcErrorsTest, ViewerCodeOfAnyError) {
  auto nested = [] {
    try {
      throw StreamError("busy", "the camera's speaker is busy");
    } catch (...) {
      try {
        std::throw_with_nested(Error("relay: answer failed"));
      } catch (...) {
        return std::current_exception();
      }
    }
    return std::exception_ptr();
  };
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string code;
  } cases[] = {
      {"StreamError", std::make_exception_ptr(StreamError("camera_not_found", "bad camera id")), "camera_not_found"},
      {"NestedStreamError", nested(), "busy"},
      {"CodecMismatch", std::make_exception_ptr(ErrorWithDetail(kErrCodecsNotMatched, "video:H265")), "codecs"},
      {"AnythingElse", std::make_exception_ptr(std::runtime_error("eof")), "camera_offline"},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamErrorCode(c.error), c.code) << c.name;
}

TEST(RtcErrorsTest, ViewerMessageHasNoSecretsOrAddresses) {
  EXPECT_EQ(ViewerMessage(nullptr), "");
  auto e = std::make_exception_ptr(
      Error("miss: dial xiaomi://192.168.1.20?client_private=abc&did=1 via [fe80::1%eth0]:8555 at 12:34:56"));
  EXPECT_EQ(ViewerMessage(e), "miss: dial xiaomi://[address]?[redacted] via [address] at 12:34:56");
}

TEST(RtcErrorsTest, BadRequestTestsAsTheSentinel) {
  Error e = BadRequest("offer rejected");
  EXPECT_TRUE(e.Is(kErrBadRequest));
  EXPECT_STREQ(e.what(), "tavrel: bad session request: offer rejected");
}

TEST(RtcOfferTest, WaitFlagsFollowExactPrefixes) {
  struct Case {
    std::vector<std::string> urls;
    bool srflx, relay;
  } cases[] = {
      {{}, false, false},
      {{"stun:stun.example.org"}, true, false},
      {{"stuns:stun.example.org"}, true, false},
      {{"turn:turn.example.org?transport=tcp"}, false, true},
      {{"turns:turn.example.org", "stun:s"}, true, true},
      {{"STUN:stun.example.org", " turn:x"}, false, false},
  };
  for (const auto& c : cases) {
    IceWait w = IceWaitFor({{c.urls, "", ""}});
    EXPECT_EQ(w.srflx, c.srflx) << (c.urls.empty() ? "" : c.urls[0]);
    EXPECT_EQ(w.relay, c.relay) << (c.urls.empty() ? "" : c.urls[0]);
  }
}

TEST(RtcOfferTest, MidsMapToKindsLaterOnesWin) {
  OfferSummary s = ParseOfferSummary(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:a\r\nm=audio 9 UDP/TLS/RTP/SAVPF 8\r\na=mid:b\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:a\r\n");
  EXPECT_EQ(s.media, 2);
  EXPECT_EQ(s.kinds.at("a"), "application");
  EXPECT_EQ(s.kinds.at("b"), "audio");
}

}  // namespace
}  // namespace tavrel::live
