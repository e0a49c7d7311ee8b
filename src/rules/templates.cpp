#include "rules/templates.h"

#include <date/date.h>
#include <fmt/format.h>

#include "base/names.h"

namespace tavrel::rules {
namespace {

constexpr size_t kSpeechValueChars = 64;
constexpr size_t kSpeechTextChars = 400;

// The code point at text[i], advancing i; a malformed byte is U+FFFD and
// one unit long, so text is never cut inside a character.
int32_t Decode(std::string_view text, size_t& i) {
  int32_t cp = base::NextCodePoint(text, i);
  if (cp < 0) {
    ++i;
    return 0xFFFD;
  }
  return cp;
}

bool IsControl(int32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Keeps the bytes of text, controls replaced by spaces and "[[" "]]" by one
// space each.
std::string CleanForSpeech(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    int32_t cp = Decode(text, i);
    if (IsControl(cp)) {
      out += ' ';
    } else if ((cp == '[' || cp == ']') && i < text.size() && text[i] == static_cast<char>(cp)) {
      out += ' ';
      ++i;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// The first n characters of text.
std::string_view FirstChars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) Decode(text, i);
  return text.substr(0, i);
}

// Without Unicode white space at either end.
std::string_view TrimSpace(std::string_view text) {
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    if (base::IsSpaceCodePoint(Decode(text, i))) continue;
    if (begin == text.size()) begin = at;
    end = i;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

void AppendUtf8(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Rfc3339(int64_t at_ms, const base::Zone& zone) {
  base::LocalTime t = zone.At(at_ms);
  auto ymd = date::year_month_day(date::sys_days(date::days(t.day)));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int{ymd.year()}, unsigned{ymd.month()},
                                unsigned{ymd.day()}, t.minute / 60, t.minute % 60, t.second);
  if (t.offset_s == 0) return out + "Z";
  int64_t off = t.offset_s < 0 ? -t.offset_s : t.offset_s;
  return out + fmt::format("{}{:02}:{:02}", t.offset_s < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

}  // namespace

Vars VarsOf(const Occurrence& o, const base::Zone& zone) {
  return {
      {"camera", o.camera},
      {"camera_id", o.did},
      {"event", o.kind == "person_unresolved" ? "person_any" : o.kind},
      {"event_id", o.event_id},
      {"person", o.person},
      {"object", o.label},
      {"time", Rfc3339(o.time_ms, zone)},
      {"confidence", fmt::format("{:.2f}", static_cast<double>(o.confidence))},
      {"group", o.group},
      {"lock", o.lock},
      {"point", o.point},
      {"kind", o.checkin_kind},
      {"method", o.method},
      {"zone", o.zone},
  };
}

std::string Render(std::string_view text, const Vars& vars, const std::function<std::string(std::string_view)>& escape) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    size_t open = text.find("{{");
    size_t close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, open));
    std::string_view name = TrimSpace(text.substr(open + 2, close - open - 2));
    auto it = vars.find(name);
    std::string_view value = it == vars.end() ? std::string_view() : std::string_view(it->second);
    out += escape ? escape(value) : std::string(value);
    text.remove_prefix(close + 2);
  }
}

std::string JSONEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    int32_t cp = Decode(value, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&': case 0x2028: case 0x2029:
        out += fmt::format("\\u{:04x}", cp);
        break;
      default:
        if (cp < 0x20) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          AppendUtf8(out, cp);
        }
    }
  }
  return out;
}

std::string URLEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~';
    if (plain) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<uint8_t>(c));
    }
  }
  return out;
}

std::string HeaderEscape(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\0' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::string SpeechEscape(std::string_view value) {
  std::string clean = CleanForSpeech(value);
  return std::string(TrimSpace(FirstChars(clean, kSpeechValueChars)));
}

std::string SpeechText(const Vars& vars, const Action& action) {
  std::string clean = CleanForSpeech(Render(action.text, vars, SpeechEscape));
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < clean.size();) {
    size_t start = i;
    if (base::IsSpaceCodePoint(Decode(clean, i))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ', pending_space = false;
    out.append(clean, start, i - start);
  }
  return std::string(FirstChars(out, kSpeechTextChars));
}

}  // namespace tavrel::rules
