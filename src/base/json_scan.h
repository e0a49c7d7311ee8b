// One pass over JSON text in the compact form the system's own writers give
// it: no white space, strings of printable ASCII without escapes, integers
// of at most 18 digits. It backs the fast readers of stored records, each of
// which takes its record's general reader for any other text, so a record
// read either way is the same and every refusal keeps the general words.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavrel::json {

// Thrown by Scanner where the text leaves the compact form; the fast reader
// that scans catches it and hands the text to its general reader.
struct OtherForm {};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool AtEnd() const { return p_ == end_; }
  const char* Here() const { return p_; }
  void Expect(char c) {
    if (!Take(c)) throw OtherForm{};
  }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // w when it comes next, taken.
  bool Word(std::string_view w) {
    if (size_t(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // A string without escapes: the same bytes as the parser's string.
  std::string_view Text() {
    Expect('"');
    const char* start = p_;
    // Eight bytes at a time while none ends the string or leaves the form;
    // the byte loop places the one that does.
    while (end_ - p_ >= 8 && PlainEight(p_)) p_ += 8;
    for (; p_ != end_ && *p_ != '"'; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') throw OtherForm{};
    }
    if (p_ == end_) throw OtherForm{};
    std::string_view out(start, size_t(p_ - start));
    ++p_;
    return out;
  }
  bool Bool() {
    if (Word("true")) return true;
    if (Word("false")) return false;
    throw OtherForm{};
  }
  // An integer token of at most 18 digits, which int64 holds whatever they
  // are; a fraction or exponent after it is left for the caller's next
  // Expect to refuse.
  int64_t Int() {
    const char* start = p_;
    Take('-');
    const char* digits = p_;
    if (Take('0')) {
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      Digits();
    } else {
      throw OtherForm{};
    }
    if (p_ - digits > 18) throw OtherForm{};
    int64_t out = 0;
    std::from_chars(start, p_, out);
    return out;
  }
  // Any run of digits, taken; how many.
  size_t Digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return size_t(p_ - start);
  }

 private:
  // True when none of the 8 bytes at p is below 0x20, above 0x7e, '"' or
  // '\\' (each test below is exact for "some byte", which is all it is used for).
  static bool PlainEight(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const auto some_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
    return (below_space | (x & kHigh) | some_zero(x ^ (kOnes * 0x7f)) | some_zero(x ^ (kOnes * '"')) |
            some_zero(x ^ (kOnes * '\\'))) == 0;
  }

  const char* p_;
  const char* end_;
};

// Calls member(key) for each member of the object at the scanner, after its
// colon; member reads the value.
template <typename Member>
void ScanObject(Scanner& s, Member member) {
  s.Expect('{');
  if (s.Take('}')) return;
  do {
    std::string_view key = s.Text();
    s.Expect(':');
    member(key);
  } while (s.Take(','));
  s.Expect('}');
}

}  // namespace tavrel::json
