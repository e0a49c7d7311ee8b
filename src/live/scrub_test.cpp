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
      {R"(login {"ssecurity":"c2Vj","passToken":"p"} ssecurity=abc&x=1)",
       R"(login {"ssecurity":"[redacted]","passToken":"[redacted]"} ssecurity=[redacted]&x=1)"},
      {R"(reply {"password":"p\"w","user":"a","ssecurity_token" : "t"})",
       R"(reply {"password":"[redacted]","user":"a","ssecurity_token" : "[redacted]"})"},
      {"header Authorization: Digest user=\"a\", response=\"x\"\r\nHost: h", "header Authorization: [redacted]\r\nHost: h"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in), c.want) << c.in;
  EXPECT_EQ(Scrub(std::exception_ptr()), "");
}

// Each form at its edges: where a match starts and stops, and near misses.
TEST(ScrubTest, FormsAtTheirEdges) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"XIAOMI://Cam/x?did=1 and more", "XIAOMI://Cam/x?[redacted] and more"},
      {"xiaomi://cam no query", "xiaomi://cam no query"},
      {"xiaomi://cam/a b?token=x", "xiaomi://cam/a b?token=[redacted]"},  // the URL ended at the space
      {"api_key=abc&user_sign=def", "api_key=[redacted]&user_sign=[redacted]"},
      {"key= empty", "key= empty"},
      {"keys=abc monkey=x", "keys=abc monkey=[redacted]"},
      {"Token=\"a\"", "Token=\"a\""},  // quoted values are the JSON form's
      {R"({"api_token" : "a\\b\"c", "n": 1})", R"({"api_token" : "[redacted]", "n": 1})"},
      {R"({"password": "never closed)", R"({"password": "[redacted])"},
      {R"({"password": "cut\)", R"({"password": "[redacted])"},
      {"{\"password\": \"esc\\\nx\"} http://cam.local", "{\"password\": \"esc\\\nx\"} http://cam.local"},
      {R"({"password": 5})", R"({"password": 5})"},
      {"Proxy-Authorization:Basic QQ==\nnext", "Proxy-Authorization:[redacted]\nnext"},
      {"authorization: \r\n folded", "authorization: \r\n [redacted]"},
      {"xauthorization\t: Bearer x y\n", "xauthorization\t: [redacted]\n"},
      {"svn+ssh://u@h http://a:b@c:d@e", "svn+ssh://[redacted]@h http://[redacted]@c:d@e"},
      {"http://host/path@x", "http://host/path@x"},
      {"1http://u@h", "1http://[redacted]@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in), c.want) << c.in;
}

// Camera-chosen text (codec names, replies) of any length is scrubbed in
// one linear pass: long runs of one character class used to take seconds
// or overflow the stack. Long texts are cut with a marker.
TEST(ScrubTest, LongTextsAreCutAndStillScrubbed) {
  const std::string plain(100 << 10, 'a');
  const std::string cut = Scrub(plain);
  EXPECT_EQ(cut, std::string(kMaxScrubInput, 'a') + " [cut]");

  const std::string json = "{\"password\":\"" + std::string(20'000, 'p') + "\"}";
  EXPECT_EQ(Scrub(json, json.size()), "{\"password\":\"[redacted]\"}");

  const std::string hex = "codecs " + std::string(100 << 10, 'f') + ":" + std::string(100 << 10, '0');
  EXPECT_EQ(Scrub(hex, hex.size()), hex);
  EXPECT_EQ(RedactAddrs(hex), hex);

  const std::string words = std::string(50'000, 'k') + "ey=v " + std::string(50'000, '"');
  EXPECT_EQ(Scrub(words, words.size()), std::string(50'000, 'k') + "ey=[redacted] " + std::string(50'000, '"'));

  // A cut never splits a UTF-8 sequence.
  const std::string utf8 = std::string(kMaxScrubInput - 1, 'a') + "\xc3\xa9tail";
  EXPECT_EQ(Scrub(utf8), std::string(kMaxScrubInput - 1, 'a') + " [cut]");
}

// A cut that leaves a secret's value running to the end of the text: the
// part left is still the secret.
TEST(ScrubTest, ValuesCutShortAreRedacted) {
  const std::string tail(20'000, 's');
  struct Case {
    std::string in;
    size_t cut_at;
    std::string want;
  } cases[] = {
      {"{\"password\":\"" + tail + "\"}", kMaxScrubInput, "{\"password\":\"[redacted] [cut]"},
      {"{\"password\" : \"pw\\\"" + tail, 20, "{\"password\" : \"[redacted] [cut]"},
      {R"({"token":"ab\cd"})", 13, R"({"token":"[redacted] [cut])"},
      {"{\"passw" + tail, 7, "{\"passw [cut]"},
      {"get url?password=" + tail, 20, "get url?password=[redacted] [cut]"},
      {"get xiaomi://cam?token=" + tail, 26, "get xiaomi://cam?[redacted] [cut]"},
      {"Authorization: Bearer " + tail, 25, "Authorization: [redacted] [cut]"},
      {"dial rtsp://admin:" + tail + "@cam/live", 30, "dial rtsp://[redacted] [cut]"},
      {"dial rtsp://cam.local/" + tail, 30, "dial rtsp://cam.local/ssssssss [cut]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in, c.cut_at), c.want) << c.in.substr(0, c.cut_at);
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
      {"at 10.0.0.1:99999 and [10.0.0.2]", "at [address] and [[address]]"},
      {"peer fe80::1%eth0 gone", "peer [address] gone"},
      {"v 1.2.3 and 1.2.3.4.5", "v 1.2.3 and [address].5"},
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
