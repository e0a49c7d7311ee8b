#include "base/error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tavrel {

Error::Error(const std::string& message, std::string kind)
    : std::runtime_error(message), kind_(std::move(kind)) {}

Error::Error(const Sentinel& sentinel) : std::runtime_error(std::string(sentinel.text)), kind_("error"), sentinel_(&sentinel) {}

Error Error::Detailed(const Sentinel& sentinel, std::string_view suffix, std::string kind) {
  Error e(std::string(sentinel.text) + std::string(suffix), std::move(kind));
  e.sentinel_ = &sentinel;
  return e;
}

Error Wrap(std::string_view context, const std::exception& cause) {
  std::string message(context);
  message += ": ";
  message += cause.what();
  if (const auto* inner = dynamic_cast<const Error*>(&cause)) {
    Error wrapped(message, inner->kind_);
    wrapped.sentinel_ = inner->sentinel_;
    return wrapped;
  }
  return Error(message, KindOf(cause));
}

std::string KindOf(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

bool IsSentinel(const std::exception& e, const Sentinel& sentinel) noexcept {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err != nullptr && err->Is(sentinel);
}

}  // namespace tavrel
