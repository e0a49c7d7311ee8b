// Fuzz entry point: a rules API body through decoding, building and
// validation; every rule that passes must survive its stored form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "rules/rule_json.h"
#include "rules/secrets.h"
#include "rules/validate.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rules::Rule rule;
  try {
    rule = rules::FromInput("rule_0123456789abcdef", rules::ParseInput(text));
  } catch (const Error&) {
    return 0;  // refused: a decoding or validation error, never anything else
  }
  static const rules::Secrets secrets(std::vector<uint8_t>(32, 1));
  const rules::Rule back = rules::Unmarshal(secrets.Marshal(rule), "", &secrets);
  if (!(back == rule) || rules::Unmarshal(rules::Marshal(rule)) != rule) std::abort();
  return 0;
}
