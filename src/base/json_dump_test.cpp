#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/json.h"
#include "base/json_writer.h"

namespace tavrel::json {
namespace {

template <class J>
std::string Nlohmann(const J& v) {
  return v.dump(-1, ' ', false, J::error_handler_t::replace);
}

class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  // Text of every kind a reply can hold: plain, escapes and control
  // characters, multi-byte UTF-8, and bytes that are not UTF-8 at all
  // (lone continuations, overlong forms, surrogates, cut sequences).
  std::string Text() {
    static const char* const kPieces[] = {"a",
                                          "Zone 1",
                                          "\"",
                                          "\\",
                                          "/",
                                          "\b",
                                          "\f",
                                          "\n",
                                          "\r",
                                          "\t",
                                          "\x01",
                                          "\x1f",
                                          "\x7f",
                                          " ",
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          "\xed\x9f\xbf",
                                          "\xee\x80\x80",
                                          "\xf4\x8f\xbf\xbf",
                                          "\x80",
                                          "\xbf",
                                          "\xc0\xaf",
                                          "\xc1",
                                          "\xe0\x80\xaf",
                                          "\xed\xa0\x80",
                                          "\xf0\x80\x80\x80",
                                          "\xf4\x90\x80\x80",
                                          "\xf5",
                                          "\xff",
                                          "\xe2\x82",
                                          "\xf0\x9f\x98",
                                          "\xc3"};
    std::string s;
    const int n = Int(0, 6);
    for (int i = 0; i < n; ++i) s += kPieces[Int(0, std::size(kPieces) - 1)];
    if (Int(0, 9) == 0) s += std::string(1, '\0');
    return s;
  }

  template <class J>
  J Value(int depth = 0) {
    switch (Int(0, depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return Int(0, 1) == 1;
      case 2: return static_cast<int64_t>(Big());
      case 3: return static_cast<uint64_t>(Big()) | (Int(0, 1) ? uint64_t{1} << 63 : 0);
      case 4: return Double();
      case 5:
      case 6: return Text();
      case 7: {
        J a = J::array();
        for (int i = Int(0, 4); i > 0; --i) a.push_back(Value<J>(depth + 1));
        return a;
      }
      default: {
        J o = J::object();
        for (int i = Int(0, 4); i > 0; --i) o[Text()] = Value<J>(depth + 1);
        return o;
      }
    }
  }

 private:
  int64_t Int(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  int64_t Big() {
    static const int64_t kEdges[] = {
        0, -1, 1, 9, 10, -10, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    return Int(0, 1) ? kEdges[Int(0, std::size(kEdges) - 1)] : static_cast<int64_t>(rng_());
  }
  double Double() {
    static const double kEdges[] = {0.0,          -0.0,
                                    1.0,          0.1,
                                    1e300,        -1e-300,
                                    1e21,         123456789012345678.0,
                                    std::nan(""), std::numeric_limits<double>::infinity()};
    return Int(0, 1) ? kEdges[Int(0, std::size(kEdges) - 1)] : std::ldexp(Int(-1000000, 1000000), Int(-60, 60));
  }

  std::mt19937_64 rng_;
};

TEST(JsonDump, WritesNlohmannsBytesForRandomValues) {
  RandomValues random(20261227);
  for (int i = 0; i < 20000; ++i) {
    const Json v = random.Value<Json>();
    ASSERT_EQ(Dump(v), Nlohmann(v)) << i;
    std::string appended = "[";
    AppendDump(appended, v);
    ASSERT_EQ(appended, "[" + Nlohmann(v)) << i;
    const OrderedJson o = random.Value<OrderedJson>();
    ASSERT_EQ(Dump(o), Nlohmann(o)) << i;
    // Sorted, it is the text of the same tree held as a Json.
    std::string sorted = "[";
    AppendDumpSorted(sorted, o);
    ASSERT_EQ(sorted, "[" + Nlohmann(Json(o))) << i;
  }
}

// The tree written member by member through the writer, in its own
// order; every third container whole, through Value or as Dump's text
// through Raw.
void WriteThrough(Writer& w, const Json& v, int& n) {
  switch (v.type()) {
    case Json::value_t::null: w.Null(); return;
    case Json::value_t::boolean: w.Bool(v.get<bool>()); return;
    case Json::value_t::number_integer: w.Int(v.get<int64_t>()); return;
    case Json::value_t::number_float: w.Double(v.get<double>()); return;
    case Json::value_t::string: w.String(v.get_ref<const std::string&>()); return;
    case Json::value_t::array:
      if (++n % 3 == 0) {
        n % 2 ? w.Value(v) : w.Raw(Dump(v));
        return;
      }
      w.BeginArray();
      for (const Json& e : v) WriteThrough(w, e, n);
      w.EndArray();
      return;
    case Json::value_t::object:
      if (++n % 3 == 0) {
        n % 2 ? w.Value(v) : w.Raw(Dump(v));
        return;
      }
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteThrough(w, it.value(), n);
      }
      w.EndObject();
      return;
    default: w.Value(v); return;  // unsigned
  }
}

TEST(JsonDump, TheWriterWritesDumpsBytes) {
  RandomValues random(20261228);
  int n = 0;
  for (int i = 0; i < 20000; ++i) {
    const Json v = {{"first", random.Value<Json>()}, {"list", {random.Value<Json>(), random.Value<Json>()}}};
    std::string out;
    Writer w(out);
    WriteThrough(w, v, n);
    ASSERT_EQ(out, Dump(v)) << i;
  }
  std::string empty;
  Writer(empty).BeginObject().Key("a").BeginArray().EndArray().Key("b").BeginObject().EndObject().EndObject();
  EXPECT_EQ(empty, R"({"a":[],"b":{}})");
}

TEST(JsonDump, EveryByteAloneAndAfterText) {
  for (int b = 0; b < 256; ++b) {
    for (const std::string& s : {std::string(1, static_cast<char>(b)), "ab" + std::string(1, static_cast<char>(b)),
                                 std::string(1, static_cast<char>(b)) + "\xa9z"}) {
      const Json v = {{s, s}, {"list", {s, 1}}};
      EXPECT_EQ(Dump(v), Nlohmann(v)) << b;
      std::string text = "x";
      AppendText(text, s);
      EXPECT_EQ(text, "x" + Nlohmann(Json(s))) << b;
    }
  }
  const Json binary = Json::binary({1, 2, 3}, 7);
  EXPECT_EQ(Dump(binary), Nlohmann(binary));
}

}  // namespace
}  // namespace tavrel::json
