// Fuzz entry: the input split at NUL bytes as a command's arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::string s;
  bool b = false;
  int64_t n = 0;
  std::chrono::milliseconds d{};
  tavrel::base::FlagSet flags("fuzz");
  flags.String("data", &s, "x", "data directory");
  flags.Bool("confirm", &b, false, "really");
  flags.Int("port", &n, 8443, "port");
  flags.Duration("t", &d, std::chrono::seconds(10), "how long");
  (void)flags.Parse(args);
  (void)flags.Usage();
  std::chrono::milliseconds parsed{};
  if (tavrel::base::ParseDuration(args[0], parsed)) (void)tavrel::base::FormatDuration(parsed);
  return 0;
}
