// Command-line flags, the way every tavrel command reads its own.
//
// A flag is written with one or two dashes before its name; a value follows
// after "=" or as the next argument; a boolean flag is set by its name alone
// and cleared by "=false"; durations carry their unit ("10s", "2m", "1h30m",
// "250ms"). Parsing stops at the first argument that is not a flag (a lone
// "-" included) or after "--"; the rest are the positional arguments.
// "-h" and "-help" ask for help unless a flag of that name is defined.
//
// A FlagSet is built, parsed once and read on one thread. The targets given
// to the definitions must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::base {

// A boolean word as flags (and query values) write it: "1", "t", "T",
// "true", "TRUE", "True" or their "0", "f", "false" forms; false, leaving
// out alone, for any other text.
bool ParseBool(std::string_view v, bool& out);

class FlagSet {
 public:
  enum class Result { kOk, kHelp, kError };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each sets *target to def now and to the parsed value when given.
  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);
  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  void Duration(std::string name, std::chrono::milliseconds* target, std::chrono::milliseconds def, std::string help);

  // Never throws. On kError, error() holds the message ("flag provided but
  // not defined: -x", "invalid value ..."). Call once.
  Result Parse(std::span<const std::string> args);
  const std::string& error() const { return error_; }
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag appeared on the command line.
  bool Given(std::string_view name) const;

  // "Usage of <name>:" and every flag sorted by name, each with its type,
  // help text and its default when that is not the zero value.
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string def;  // the default as text
    std::string help;
    bool given = false;
  };
  Flag* Find(std::string_view name);
  bool Set(Flag& flag, std::string_view value);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
  std::string error_;
};

// Go's duration form: "1m0s", "1h30m0s", "10s", "250ms", "0s".
std::string FormatDuration(std::chrono::milliseconds d);
// "10s", "2m", "1h30m", "1.5s", "250ms", "0"; a leading sign allowed.
// False on anything else or past about 292 years.
bool ParseDuration(std::string_view text, std::chrono::milliseconds& out);

}  // namespace tavrel::base
