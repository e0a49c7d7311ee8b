// The error type of the whole system.
//
// Failures are exceptions derived from tavrel::Error. The message is the
// system's own text; context is prefixed on the way up with Wrap, which keeps
// the kind and the sentinel of the original so callers can still test it.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

// A fixed, named condition callers test for by identity, never by text.
// Define one per condition as `inline constexpr Sentinel kX{"text"};`.
struct Sentinel {
  std::string_view text;
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string kind = "error");
  explicit Error(const Sentinel& sentinel);
  // The sentinel with more words after its text ("<text><suffix>", for
  // example ": time 12 is off") and, when given, its own kind; it still
  // tests as the sentinel.
  static Error Detailed(const Sentinel& sentinel, std::string_view suffix, std::string kind = "error");

  // A short type name, logged as the `kind` attribute.
  const std::string& kind() const noexcept { return kind_; }
  // True when this error is, or wraps, the given sentinel.
  bool Is(const Sentinel& sentinel) const noexcept { return sentinel_ == &sentinel; }
  const Sentinel* sentinel() const noexcept { return sentinel_; }

 private:
  friend Error Wrap(std::string_view context, const std::exception& cause);
  std::string kind_;
  const Sentinel* sentinel_ = nullptr;
};

// An HTTP peer's error reply: its status (300 or more) and the code and
// message of its error object. Each peer's client words the text its way.
class ReplyError : public Error {
 public:
  // Derived classes word the text from code and message, so those two are
  // taken by reference (nothing may be moved from before the text is made).
  ReplyError(const std::string& text, std::string kind, int status, const std::string& code,
             const std::string& message)
      : Error(text, std::move(kind)), status_(status), code_(code), message_(message) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int status_;
  std::string code_;
  std::string message_;
};

// "context: cause". Keeps the kind and sentinel of a tavrel::Error cause.
Error Wrap(std::string_view context, const std::exception& cause);

// The kind to log for any exception: a tavrel::Error's kind, else its
// demangled type name.
std::string KindOf(const std::exception& e);

// True when e is a tavrel::Error that is or wraps the sentinel.
bool IsSentinel(const std::exception& e, const Sentinel& sentinel) noexcept;

}  // namespace tavrel
