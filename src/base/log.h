// The structured logger: a message plus key/value attributes, at one of four
// levels, written as one plain text line per record:
//
//   2026/12/17 18:26:07 INFO stream online did=123456 retries=2
//
// An exception is logged through Err(e) as err="..." and kind=<its type>.
// Secrets, tokens and setup codes are never passed to the logger.
// Records go to standard error unless SetSink chooses another destination
// (the rotating log file); any thread may log at any time.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <span>
#include <string_view>

namespace tavrel::log {

enum class Level { kDebug, kInfo, kWarn, kError };

class Attr {
 public:
  Attr(std::string_view key, std::string_view value);
  Attr(std::string_view key, const char* value) : Attr(key, std::string_view(value)) {}
  Attr(std::string_view key, const std::string& value) : Attr(key, std::string_view(value)) {}
  Attr(std::string_view key, int64_t value);
  Attr(std::string_view key, int value) : Attr(key, static_cast<int64_t>(value)) {}
  Attr(std::string_view key, uint64_t value);
  Attr(std::string_view key, unsigned value) : Attr(key, static_cast<uint64_t>(value)) {}
  Attr(std::string_view key, double value);
  Attr(std::string_view key, bool value);

  // Appends " key=value" to line, quoting the value where needed.
  void AppendTo(std::string& line) const;

 private:
  friend Attr Err(const std::exception& e);
  Attr() = default;
  std::string key_;
  std::string value_;
  std::string kind_;  // set for error attributes only
};

// The error attribute: err="<text>" kind=<type>.
Attr Err(const std::exception& e);

using Sink = std::function<void(std::string_view line)>;

// Replaces the destination of every record; an empty sink restores stderr.
void SetSink(Sink sink);
void SetLevel(Level level);
bool Enabled(Level level);

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
// The same with attributes gathered at run time.
void Write(Level level, std::string_view message, std::span<const Attr> attrs);
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kDebug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kInfo, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kWarn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Write(Level::kError, m, a); }

// One formatted record without its line break; exposed for tests.
std::string Format(int64_t unix_ms, Level level, std::string_view message, std::initializer_list<Attr> attrs);
std::string Format(int64_t unix_ms, Level level, std::string_view message, std::span<const Attr> attrs);

}  // namespace tavrel::log
