#include "vision/geom/direct_read.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace tavrel::vision::geom {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A position in the text. Each reader returns false, leaving the position
// anywhere, when the text is not in the form it reads.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // JSON's four white-space bytes.
  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Take(char c) {
    Space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }

  // A string of printable ASCII without escapes.
  bool Text(std::string_view& out) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ < 0x20 || *p_ > 0x7e || *p_ == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  // A number in JSON's grammar that a double holds. The general reader
  // keeps an integer token as an integer and converts it exactly rounded,
  // as from_chars does; only "-0" differs, being the integer 0.
  bool Number(double& out) {
    Space();
    const char* q = p_;
    if (q < end_ && *q == '-') ++q;
    if (q < end_ && *q == '0') {
      ++q;
    } else if (q < end_ && *q >= '1' && *q <= '9') {
      while (q < end_ && IsDigit(*q)) ++q;
    } else {
      return false;
    }
    bool integer = true;
    if (q < end_ && *q == '.') {
      integer = false;
      if (!Digits(++q)) return false;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      integer = false;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (!Digits(q)) return false;
    }
    // Out of range (beyond a double, or below one in a way the general
    // reader may round otherwise) is left to the general path.
    auto [ptr, ec] = std::from_chars(p_, q, out);
    if (ec != std::errc() || ptr != q) return false;
    if (integer && out == 0) out = 0;
    p_ = q;
    return true;
  }

  // [item, ...], each item read by item(); true for [].
  template <class Item>
  bool List(Item item) {
    if (!Take('[')) return false;
    if (Take(']')) return true;
    do {
      if (!item()) return false;
    } while (Take(','));
    return Take(']');
  }

  // {"key": value, ...}, each member read by member(key) after its colon.
  template <class Member>
  bool Object(Member member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      std::string_view key;
      if (!Text(key) || !Take(':') || !member(key)) return false;
    } while (Take(','));
    return Take('}');
  }

 private:
  // One or more digits.
  bool Digits(const char*& q) const {
    const char* start = q;
    while (q < end_ && IsDigit(*q)) ++q;
    return q != start;
  }

  const char* p_;
  const char* end_;
};

// The keys a shape may have, as bits of a mask.
enum Key : unsigned { kType, kX, kY, kW, kH, kCx, kCy, kRx, kRy, kRotation, kPoints, kKeyCount };

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {"type", "x",  "y",  "w",        "h",     "cx",
                                                               "cy",   "rx", "ry", "rotation", "points"};
constexpr std::array<double Shape::*, kPoints> kFields = {nullptr,    &Shape::x,       &Shape::y,  &Shape::w,
                                                          &Shape::h,  &Shape::cx,      &Shape::cy, &Shape::rx,
                                                          &Shape::ry, &Shape::rotation};

constexpr unsigned Bit(Key k) { return 1u << k; }

// What each type must and may hold.
struct Kind {
  std::string_view type;
  unsigned needs;
  unsigned allows;
};
constexpr std::array<Kind, 3> kKinds{{
    {kRect, Bit(kType) | Bit(kX) | Bit(kY) | Bit(kW) | Bit(kH),
     Bit(kType) | Bit(kX) | Bit(kY) | Bit(kW) | Bit(kH) | Bit(kRotation)},
    {kEllipse, Bit(kType) | Bit(kCx) | Bit(kCy) | Bit(kRx) | Bit(kRy),
     Bit(kType) | Bit(kCx) | Bit(kCy) | Bit(kRx) | Bit(kRy) | Bit(kRotation)},
    {kPolygon, Bit(kType) | Bit(kPoints), Bit(kType) | Bit(kPoints)},
}};

bool KeyOf(std::string_view name, Key& out) {
  for (unsigned k = 0; k < kKeyCount; ++k) {
    if (kKeyNames[k] == name) {
      out = Key(k);
      return true;
    }
  }
  return false;
}

bool ReadPoints(Cursor& c, std::vector<Point>& out) {
  return c.List([&] {
    Point p;
    if (!c.Take('[') || !c.Number(p.x) || !c.Take(',') || !c.Number(p.y) || !c.Take(']')) return false;
    out.push_back(p);
    return true;
  });
}

// One shape into out (fresh), each of its keys once and of its type.
bool ReadShape(Cursor& c, Shape& out) {
  unsigned seen = 0;
  std::string_view type;
  bool read = c.Object([&](std::string_view name) {
    Key key;
    if (!KeyOf(name, key) || (seen & Bit(key)) != 0) return false;
    seen |= Bit(key);
    if (key == kType) return c.Text(type);
    if (key == kPoints) return ReadPoints(c, out.points);
    return c.Number(out.*kFields[key]);
  });
  if (!read) return false;
  for (const Kind& kind : kKinds) {
    if (kind.type != type) continue;
    if ((seen & kind.needs) != kind.needs || (seen & ~kind.allows) != 0) return false;
    out.type = kind.type;
    return true;
  }
  return false;
}

bool ReadShapes(Cursor& c, std::vector<Shape>& out) {
  return c.List([&] { return ReadShape(c, out.emplace_back()); });
}

}  // namespace

std::optional<Zone> ReadZoneDirect(std::string_view text) {
  Cursor c(text);
  std::optional<Zone> out(std::in_place);
  bool include = false, exclude = false, aspect = false;
  auto once = [](bool& seen) { return !std::exchange(seen, true); };
  bool read = c.Object([&](std::string_view key) {
    if (key == "include") return once(include) && ReadShapes(c, out->include);
    if (key == "exclude") return once(exclude) && ReadShapes(c, out->exclude);
    if (key == "aspect") return once(aspect) && c.Number(out->aspect);
    return false;
  });
  if (!read || !c.AtEnd()) return std::nullopt;
  return out;
}

std::optional<Shape> ReadShapeDirect(std::string_view text) {
  Cursor c(text);
  std::optional<Shape> out(std::in_place);
  if (!ReadShape(c, *out) || !c.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace tavrel::vision::geom
