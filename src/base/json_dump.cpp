// Dump writes what nlohmann's dump(-1, ' ', false, replace) writes, byte for
// byte, at a fraction of its cost: that serializer runs every byte of every
// string through a UTF-8 decoder and every character through a stream. Here
// a string that is valid UTF-8 is copied in runs between the bytes JSON must
// escape; a string that is not, and a binary value, are left to nlohmann
// itself, and a float goes through nlohmann's own shortest form, so their
// text stays exactly its text.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/json.h"
#include "base/json_writer.h"

namespace tavrel::json {
namespace {

// The length of the UTF-8 sequence at s[i] when it is one that nlohmann's
// decoder accepts (RFC 3629: no overlong forms, surrogates or values past
// U+10FFFF); 0 when it is not.
size_t SequenceAt(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = at(i);
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

// Appends s quoted and escaped; false, with nothing appended, when s is not
// valid UTF-8.
bool AppendString(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out += '"';
  size_t run = 0;  // the start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      const size_t n = SequenceAt(s, i);
      if (n == 0) {
        out.resize(start);
        return false;
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

template <class J>
std::string Alone(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
void AppendKeyText(std::string& out, const std::string& key) {
  if (!AppendString(out, key)) out += Alone(J(key));
}

template <class N>
void AppendNumber(std::string& out, N n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void AppendDouble(std::string& out, double x) {
  static_assert(std::numeric_limits<double>::is_iec559);
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buf[64];
  out.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, x));
}

// kSorted: each object's members in key order, as a Json holds them.
template <class J, bool kSorted = false>
void Append(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer:
      AppendNumber(out, v.template get<typename J::number_integer_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      AppendNumber(out, v.template get<typename J::number_unsigned_t>());
      return;
    case nlohmann::json::value_t::number_float:
      static_assert(std::is_same_v<typename J::number_float_t, double>);
      AppendDouble(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string: {
      const auto& s = v.template get_ref<const typename J::string_t&>();
      if (!AppendString(out, s)) out += Alone(v);
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const J& e : v) {
        if (!first) out += ',';
        first = false;
        Append<J, kSorted>(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      const auto& members = v.template get_ref<const typename J::object_t&>();
      auto member = [&out](const auto& kv) {
        AppendKeyText<J>(out, kv.first);
        out += ':';
        Append<J, kSorted>(out, kv.second);
      };
      out += '{';
      if constexpr (kSorted) {
        std::vector<const typename J::object_t::value_type*> sorted;
        sorted.reserve(members.size());
        for (const auto& kv : members) sorted.push_back(&kv);
        std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        for (size_t i = 0; i < sorted.size(); ++i) {
          if (i > 0) out += ',';
          member(*sorted[i]);
        }
      } else {
        bool first = true;
        for (const auto& kv : members) {
          if (!first) out += ',';
          first = false;
          member(kv);
        }
      }
      out += '}';
      return;
    }
    default: out += Alone(v); return;  // binary values
  }
}

template <class J>
std::string DumpOf(const J& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace

std::string Dump(const Json& value) { return DumpOf(value); }
std::string Dump(const OrderedJson& value) { return DumpOf(value); }
void AppendDump(std::string& out, const Json& value) { Append(out, value); }
void AppendDumpSorted(std::string& out, const OrderedJson& value) { Append<OrderedJson, true>(out, value); }
void AppendText(std::string& out, std::string_view text) {
  if (!AppendString(out, text)) out += Alone(Json(text));
}

void Writer::Next() {
  if (follows_) out_ += ',';
  follows_ = true;
}

Writer& Writer::Open(char bracket) {
  Next();
  out_ += bracket;
  follows_ = false;
  return *this;
}

Writer& Writer::Close(char bracket) {
  out_ += bracket;
  follows_ = true;
  return *this;
}

Writer& Writer::BeginObject() { return Open('{'); }
Writer& Writer::EndObject() { return Close('}'); }
Writer& Writer::BeginArray() { return Open('['); }
Writer& Writer::EndArray() { return Close(']'); }

Writer& Writer::Key(std::string_view key) {
  Next();
  // Keys are nearly always plain names: copied in one go.
  if (std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
    out_ += '"';
    out_ += key;
    out_ += "\":";
  } else {
    if (!AppendString(out_, key)) out_ += Alone(Json(key));
    out_ += ':';
  }
  follows_ = false;  // the value takes no comma
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Next();
  if (!AppendString(out_, s)) out_ += Alone(Json(s));
  return *this;
}

Writer& Writer::Int(int64_t n) {
  Next();
  AppendNumber(out_, n);
  return *this;
}

Writer& Writer::Double(double x) {
  Next();
  AppendDouble(out_, x);
  return *this;
}

Writer& Writer::Bool(bool b) {
  Next();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Next();
  out_ += "null";
  return *this;
}

Writer& Writer::Value(const Json& v) {
  Next();
  Append(out_, v);
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  Next();
  out_ += json;
  return *this;
}

}  // namespace tavrel::json
