#include "vision/models/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace tavrel::vision::models {
namespace {

std::string ErrorOf(std::string_view buf) {
  try {
    ParseMsg(buf);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(Wire, EmptyBuffer) {
  EXPECT_TRUE(ParseMsg(std::string_view()).f.empty());
  EXPECT_EQ(Msg{}.Encode(), "");
}

TEST(Wire, ReadsEveryWireType) {
  const std::string buf("\x08\x96\x01"            // 1: varint 150
                        "\x11" "12345678"         // 2: fixed64
                        "\x1a\x03" "abc"          // 3: bytes
                        "\x25" "wxyz",            // 4: fixed32
                        3 + 9 + 5 + 5);
  Msg m = ParseMsg(buf);
  ASSERT_EQ(m.f.size(), 4u);
  EXPECT_EQ(m.f[0].v, 150u);
  EXPECT_EQ(m.f[1].b, "12345678");
  EXPECT_EQ(m.f[2].b, "abc");
  EXPECT_EQ(m.f[3].b, "wxyz");
  EXPECT_EQ(m.Encode(), buf);
}

TEST(Wire, PaddedVarintIsWrittenMinimal) {
  const std::string padded("\x08\x81\x80\x80\x00", 5);
  Msg m = ParseMsg(padded);
  EXPECT_EQ(m.f[0].v, 1u);
  EXPECT_EQ(m.Encode(), std::string("\x08\x01", 2));
  // The largest 10-byte varint.
  const std::string max("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
  Msg big = ParseMsg(max);
  EXPECT_EQ(big.f[0].v, UINT64_MAX);
}

TEST(Wire, BrokenInput) {
  struct Case {
    std::string buf, error;
  };
  const Case cases[] = {
      {std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11), "fp16: bad varint"},
      {std::string("\x08\x80", 2), "fp16: bad varint"},
      {std::string("\x80", 1), "fp16: bad protobuf key"},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10), "fp16: bad protobuf key"},
      {std::string("\x0a\x05" "abc", 5), "fp16: bad length"},
      {std::string("\x0a", 1), "fp16: bad length"},
      {std::string("\x09" "1234", 5), "fp16: short fixed64"},
      {std::string("\x0d" "12", 3), "fp16: short fixed32"},
      {std::string("\x0b", 1), "fp16: wire type 3"},
      {std::string("\x0c", 1), "fp16: wire type 4"},
      {std::string("\x0e", 1), "fp16: wire type 6"},
      {std::string("\x0f", 1), "fp16: wire type 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.buf), c.error) << testing::PrintToString(c.buf);
  // The partial reader keeps what came before the fault.
  const std::string broken("\x08\x01\x0b", 3);
  EXPECT_EQ(ParsePartial(broken).f.size(), 1u);
}

TEST(Wire, SetReplacesOrInsertsInOrder) {
  Msg m;
  m.f = {Field::Varint(1, 1), Field::Varint(4, 4), Field::Varint(2, 2), Field::Varint(2, 22)};
  m.Set(Field::Varint(2, 9));
  EXPECT_EQ(m.f[2].v, 9u);
  EXPECT_EQ(m.f[3].v, 22u);
  m.Set(Field::Varint(3, 3));
  EXPECT_EQ(m.f[1].num, 3);  // before the first field numbered above 3
  m.Set(Field::Varint(9, 9));
  EXPECT_EQ(m.f.back().num, 9);
}

}  // namespace
}  // namespace tavrel::vision::models
