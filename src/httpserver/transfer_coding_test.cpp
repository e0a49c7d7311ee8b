#include "httpserver/transfer_coding.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::httpserver {
namespace {

TEST(TransferCodingTest, OnlyAFinalSingleChunkedFramesABody) {
  using enum TransferCoding;
  struct Case {
    std::vector<std::string> values;  // one Transfer-Encoding field each
    unsigned version;
    TransferCoding want;
  } cases[] = {
      {{}, 11, kNone},
      {{"chunked"}, 11, kChunked},
      {{"Chunked"}, 11, kChunked},
      {{" chunked\t"}, 11, kChunked},
      {{", chunked,"}, 11, kChunked},
      {{"chunked, identity"}, 11, kInvalid},
      {{"xchunked"}, 11, kInvalid},
      {{"chunkedx"}, 11, kInvalid},
      {{"chunked;q=1"}, 11, kInvalid},
      {{"identity"}, 11, kInvalid},
      {{""}, 11, kInvalid},
      {{" , "}, 11, kInvalid},
      {{"chunked, chunked"}, 11, kInvalid},
      {{"chunked", "chunked"}, 11, kInvalid},
      {{"chunked", "gzip"}, 11, kInvalid},
      {{"chunked\x0b"}, 11, kInvalid},
      {{"gzip, chunked"}, 11, kUnsupported},
      {{"gzip", "chunked"}, 11, kUnsupported},
      {{"chunked"}, 10, kInvalid},
  };
  for (const auto& c : cases) {
    Headers h;
    h.Add("Host", "hub");
    for (const auto& v : c.values) h.Add("transfer-encoding", v);
    std::string shown;
    for (const auto& v : c.values) shown += "[" + v + "]";
    EXPECT_EQ(ReadTransferCoding(h, c.version), c.want) << shown << " HTTP " << c.version;
  }
}

}  // namespace
}  // namespace tavrel::httpserver
