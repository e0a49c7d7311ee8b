#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavrel::base {

bool ParseBool(std::string_view v, bool& out) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return out = true, true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

namespace {

using std::chrono::milliseconds;

bool ParseInt(std::string_view v, int64_t& out) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size();
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string FormatDuration(milliseconds d) {
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  // Magnitude as unsigned: the negation of the smallest value is fine.
  uint64_t ms = d.count() < 0 ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  const uint64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    std::string f = std::to_string(1000 + frac).substr(1);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

bool ParseDuration(std::string_view text, milliseconds& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return out = milliseconds(0), true;
  if (s.empty()) return false;
  // Summed in nanoseconds as a double, then checked against the range.
  long double total_ns = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string_view number = s.substr(0, i);
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) return false;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      scale = 1e3L;
    else if (unit == "ms")
      scale = 1e6L;
    else if (unit == "s")
      scale = 1e9L;
    else if (unit == "m")
      scale = 60e9L;
    else if (unit == "h")
      scale = 3600e9L;
    else
      return false;
    long double value = 0;
    size_t dot = number.find('.');
    std::string_view whole = number.substr(0, dot);
    for (char c : whole) value = value * 10 + (c - '0');
    if (dot != std::string_view::npos) {
      long double place = 0.1L;
      for (char c : number.substr(dot + 1)) {
        value += (c - '0') * place;
        place /= 10;
      }
    }
    total_ns += value * scale;
    if (total_ns > 9.2e18L) return false;
  }
  const auto ms = static_cast<int64_t>(total_ns / 1e6L);
  out = milliseconds(negative ? -ms : ms);
  return true;
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kString, target, std::move(def), std::move(help)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kBool, target, def ? "true" : "false", std::move(help)});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kInt, target, std::to_string(def), std::move(help)});
}

void FlagSet::Duration(std::string name, milliseconds* target, milliseconds def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kDuration, target, FormatDuration(def), std::move(help)});
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::Given(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.given;
  }
  return false;
}

bool FlagSet::Set(Flag& flag, std::string_view value) {
  switch (flag.kind) {
    case Kind::kString: *static_cast<std::string*>(flag.target) = std::string(value); return true;
    case Kind::kBool: return ParseBool(value, *static_cast<bool*>(flag.target));
    case Kind::kInt: return ParseInt(value, *static_cast<int64_t*>(flag.target));
    case Kind::kDuration: return ParseDuration(value, *static_cast<milliseconds*>(flag.target));
  }
  return false;
}

FlagSet::Result FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + std::string(arg);
      return Result::kError;
    }
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return Result::kHelp;
      error_ = "flag provided but not defined: -" + std::string(name);
      return Result::kError;
    }
    if (flag->kind == Kind::kBool && !has_value) {
      value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + std::string(name);
        return Result::kError;
      }
      value = args[++i];
    }
    if (!Set(*flag, value)) {
      error_ = "invalid value " + Quote(value) + " for flag -" + std::string(name);
      return Result::kError;
    }
    flag->given = true;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    switch (f->kind) {
      case Kind::kString: out += " string"; break;
      case Kind::kInt: out += " int"; break;
      case Kind::kDuration: out += " duration"; break;
      case Kind::kBool: break;
    }
    out += "\n    \t" + f->help;
    const bool zero = f->def.empty() || f->def == "false" || f->def == "0" || f->def == "0s";
    if (!zero) out += " (default " + (f->kind == Kind::kString ? Quote(f->def) : f->def) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace tavrel::base
