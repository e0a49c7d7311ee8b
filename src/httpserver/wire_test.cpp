#include "httpserver/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::httpserver {
namespace {

TEST(Wire, HeadCarriesTheStatusTheHandlersFieldsAndTheServersFraming) {
  Headers h;
  h.Add("Content-Type", "application/json");
  h.Add("X-Split", std::string_view("a\r\nInjected: yes\0b", 18));
  h.Add("Content-Length", "99");  // framing is the server's
  h.Add("Connection", "keep-alive");
  h.Add("Bad Name", "x");
  char line[40];
  std::string out = "before|";
  AppendHead(out, 200, h, LengthLine(12, line), false);
  EXPECT_EQ(out,
            "before|HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Split: a  Injected: yes b\r\n"
            "Content-Length: 12\r\n\r\n");
  EXPECT_EQ(Head(799, {}, "", true), "HTTP/1.1 799 Status\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Head(431, {}, "", false), "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n");
}

TEST(Wire, LengthLineHoldsEveryLength) {
  char line[40];
  EXPECT_EQ(LengthLine(0, line), "Content-Length: 0\r\n");
  EXPECT_EQ(LengthLine(UINT64_MAX, line), "Content-Length: 18446744073709551615\r\n");
}

}  // namespace
}  // namespace tavrel::httpserver
