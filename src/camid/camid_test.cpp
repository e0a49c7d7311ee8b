#include "camid/camid.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::camid {
namespace {

TEST(CamId, Normalize) {
  const std::string p16 = "p" + std::string(15, 'a');
  const std::string l64(64, 'x');
  struct Case {
    std::string id;
    std::string want;
    bool valid;
  } cases[] = {
      {"123456789", "123456789", true},
      {"mihome:123456789", "123456789", true},
      {"rtsp:front_door2", "rtsp:front_door2", true},
      {"rtsp:A.b-c_9", "rtsp:A.b-c_9", true},
      {"Rtsp:cam", "", false},                           // upper case provider
      {"r:cam", "", false},                              // provider of one character
      {"1rtsp:cam", "", false},                          // provider starting with a digit
      {"p" + std::string(16, 'a') + ":cam", "", false},  // provider of 17
      {p16 + ":cam", p16 + ":cam", true},                // provider of exactly 16
      {"rtsp:", "", false},                              // empty local id
      {"rtsp:a:b", "", false},                           // second colon
      {"rtsp:a b", "", false},                           // space in local id
      {"rtsp:" + std::string(65, 'x'), "", false},
      {"rtsp:" + l64, "rtsp:" + l64, true},
      {l64, l64, true},
      {std::string(65, 'x'), std::string(65, 'x'), false},  // bare: unchanged, flag false
      {"", "", false},
      {"12 34", "12 34", false},  // bare with a space: only the flag tells
      {"123\n", "123\n", false},  // trailing newline
      {"rtsp:cam\n", "", false},
      {"caf\xc3\xa9", "caf\xc3\xa9", false},  // non-ASCII letter
      {":123", "", false},                    // empty provider
      {"mihome:", "", false},
      {"MIHOME:123", "", false},
      {"..", "..", false},  // dots only: never a folder name
      {"rtsp:.", "", false},
      {"mihome:...", "", false},
      {"rtsp:.a.", "rtsp:.a.", true},
  };
  for (const auto& c : cases) {
    auto [got, ok] = Normalize(c.id);
    EXPECT_EQ(got, c.want) << c.id;
    EXPECT_EQ(ok, c.valid) << c.id;
  }
}

TEST(CamId, Split) {
  struct Case {
    const char* id;
    const char* provider;
    const char* local;
  } cases[] = {
      {"123456789", "mihome", "123456789"},
      {"rtsp:front_door2", "rtsp", "front_door2"},
      {"mihome:42", "mihome", "42"},
      {"a:b:c", "a", "b:c"},  // split at the first colon, nothing checked
      {"", "mihome", ""},
  };
  for (const auto& c : cases) {
    auto [provider, local] = Split(c.id);
    EXPECT_EQ(provider, c.provider) << c.id;
    EXPECT_EQ(local, c.local) << c.id;
  }
}

}  // namespace
}  // namespace tavrel::camid
