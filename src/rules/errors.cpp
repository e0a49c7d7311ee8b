#include "rules/errors.h"

namespace tavrel::rules {

Error Invalid(std::string_view message) {
  return Error::Detailed(kErrInvalid, ": " + std::string(message), "rules.Invalid");
}

std::string ValidationMessage(const Error& e) {
  std::string text = e.what();
  const std::string prefix = std::string(kErrInvalid.text) + ": ";
  if (e.Is(kErrInvalid) && text.starts_with(prefix)) return text.substr(prefix.size());
  return text;
}

}  // namespace tavrel::rules
