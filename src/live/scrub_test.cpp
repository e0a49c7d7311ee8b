#include "live/scrub.h"

#include <gtest/gtest.h>

#include "live/errors.h"
#include "live/stream_source.h"

namespace tavrel::live {
namespace {

TEST(ScrubTest, Secrets) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"dial: connection refused", "dial: connection refused"},
      {"rtsp://admin:hunter2@cam.local/live failed", "rtsp://[redacted]@cam.local/live failed"},
      {"get xiaomi://cam?token=abc&x=1 failed", "get xiaomi://cam?[redacted] failed"},
      {"sign=ZZZ&nonce=1 device_public=PUB x", "sign=[redacted]&nonce=1 device_public=[redacted] x"},
      {"url?PASSWORD=s3cret\"", "url?PASSWORD=[redacted]\""},
      {R"(reply {"password":"p\"w","user":"a","ssecurity_token" : "t"})",
       R"(reply {"password":"[redacted]","user":"a","ssecurity_token" : "[redacted]"})"},
      {"header Authorization: Digest user=\"a\", response=\"x\"\r\nHost: h", "header Authorization: [redacted]\r\nHost: h"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in), c.want) << c.in;
  EXPECT_EQ(Scrub(std::exception_ptr()), "");
}

TEST(RedactAddrsTest, AddressesOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"dial tcp 192.168.1.20:554: refused", "dial tcp [address]: refused"},
      {"from 10.0.0.1 at 12:30:45", "from [address] at 12:30:45"},
      {"version 1.2.3.400 stays", "version 1.2.3.400 stays"},
      {"mac aa:bb:cc:dd:ee:ff stays", "mac aa:bb:cc:dd:ee:ff stays"},
      {"peer [fe80::1%eth0]:8555 gone", "peer [address] gone"},
      {"peer 2001:db8::7 gone", "peer [address] gone"},
      {"peer [::1] gone", "peer [address] gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactAddrs(c.in), c.want) << c.in;
}

TEST(StreamErrorCodeTest, Codes) {
  EXPECT_EQ(StreamErrorCode(StreamError("camera_not_found", "no camera")), "camera_not_found");
  EXPECT_EQ(StreamErrorCode(Wrap("live", ErrorWithDetail(kErrCodecsNotMatched, "x"))), "codecs");
  EXPECT_EQ(StreamErrorCode(std::runtime_error("boom")), "camera_offline");
  const Error e = ErrorWithDetail(kErrCodecsNotMatched, "camera sends []");
  EXPECT_STREQ(e.what(), "tavrel: codecs not matched: camera sends []");
  EXPECT_TRUE(e.Is(kErrCodecsNotMatched));
}

}  // namespace
}  // namespace tavrel::live
