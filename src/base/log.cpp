#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"

namespace tavrel::log {
namespace {

std::mutex g_sink_mu;
Sink g_sink;  // guarded by g_sink_mu; empty means stderr
std::atomic<Level> g_level{Level::kInfo};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& line, std::string_view v) {
  if (!NeedsQuotes(v)) {
    line += v;
    return;
  }
  line += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': line += "\\\""; break;
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        if (c < ' ' || c == 0x7f) {
          line += fmt::format("\\x{:02x}", c);
        } else {
          line += static_cast<char>(c);
        }
    }
  }
  line += '"';
}

}  // namespace

Attr::Attr(std::string_view key, std::string_view value) : key_(key), value_(value) {}
Attr::Attr(std::string_view key, int64_t value) : key_(key), value_(std::to_string(value)) {}
Attr::Attr(std::string_view key, uint64_t value) : key_(key), value_(std::to_string(value)) {}
Attr::Attr(std::string_view key, double value) : key_(key), value_(fmt::format("{}", value)) {}
Attr::Attr(std::string_view key, bool value) : key_(key), value_(value ? "true" : "false") {}

void Attr::AppendTo(std::string& line) const {
  line += ' ';
  line += key_;
  line += '=';
  AppendValue(line, value_);
  if (!kind_.empty()) {
    line += " kind=";
    AppendValue(line, kind_);
  }
}

Attr Err(const std::exception& e) {
  Attr a;
  a.key_ = "err";
  a.value_ = e.what();
  a.kind_ = KindOf(e);
  return a;
}

void SetSink(Sink sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

void SetLevel(Level level) { g_level = level; }

bool Enabled(Level level) { return level >= g_level.load(std::memory_order_relaxed); }

std::string Format(int64_t unix_ms, Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  return Format(unix_ms, level, message, std::span<const Attr>(attrs.begin(), attrs.size()));
}

std::string Format(int64_t unix_ms, Level level, std::string_view message, std::span<const Attr> attrs) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = fmt::format("{} {} {}", stamp, LevelName(level), message);
  for (const auto& a : attrs) a.AppendTo(line);
  return line;
}

void Write(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  Write(level, message, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Write(Level level, std::string_view message, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = Format(base::SystemClock().NowMs(), level, message, attrs);
  line += '\n';
  std::lock_guard lock(g_sink_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    // One write per record so lines from several threads never interleave.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace tavrel::log
