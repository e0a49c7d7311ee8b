// Fuzz entry: any text as one or two Transfer-Encoding fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpserver/transfer_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavrel::httpserver::Headers one, two;
  one.Add("Transfer-Encoding", text);
  const size_t split = text.find('\n');
  two.Add("Transfer-Encoding", text.substr(0, split));
  if (split != std::string_view::npos) two.Add("Transfer-Encoding", text.substr(split + 1));
  auto verdict = tavrel::httpserver::ReadTransferCoding(one, 11);
  // Only the exact coding is taken as chunked.
  if (verdict == tavrel::httpserver::TransferCoding::kChunked &&
      text.find_first_not_of(" \t,chunkedCHUNKED") != std::string_view::npos) {
    __builtin_trap();
  }
  tavrel::httpserver::ReadTransferCoding(two, 10);
  return 0;
}
