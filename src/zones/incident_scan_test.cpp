// The fast ways of incidents against the general ones, on random records:
// the one-pass reader of stored incidents (on the writer's own text it gives
// the very record; any other text it hands over, or reads to the same
// record), and the reply written straight out (the bytes of its tree).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "zones/incident.h"

namespace tavrel::zones {
namespace {

// The general reader's record, or its error text.
struct Outcome {
  std::optional<Incident> record;
  std::string error;
};

Outcome Parsed(const std::string& text) {
  try {
    return {ParseIncident(text), ""};
  } catch (const json::DecodeError& e) {
    return {std::nullopt, e.what()};
  }
}

// The scan, when it reads text, agrees with the general reader, and
// DecodeIncident gives what the general reader gives, refusals included.
void ExpectAgree(const std::string& text) {
  const Outcome general = Parsed(text);
  const std::optional<Incident> scanned = ScanIncident(text);
  if (scanned) {
    ASSERT_TRUE(general.record) << text;
    EXPECT_EQ(*scanned, *general.record) << text;
  }
  try {
    const Incident decoded = DecodeIncident(text);
    ASSERT_TRUE(general.record) << text;
    EXPECT_EQ(decoded, *general.record) << text;
    EXPECT_EQ(decoded.by_row, general.record->by_row) << text;
  } catch (const json::DecodeError& e) {
    EXPECT_EQ(e.what(), general.error) << text;
  }
}

class Random {
 public:
  explicit Random(uint32_t seed) : g_(seed) {}
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(g_); }
  bool Coin(int in = 2) { return Below(size_t(in)) == 0; }
  // Plain text, or empty; in an odd record now and then one the writer
  // escapes or writes as UTF-8.
  std::string Text() {
    static const std::vector<std::string> odd = {"\"", "\\", "\n", "\x01", "\xc3\xa9", "/", "\x7f"};
    if (Coin(6)) return "";
    std::string s;
    for (size_t n = 1 + Below(12); n > 0; --n) {
      if (odd_ && Coin(40)) {
        s += odd[Below(odd.size())];
      } else {
        const char c = char(' ' + Below(95));
        s += !odd_ && (c == '"' || c == '\\') ? 'q' : c;
      }
    }
    return s;
  }
  int64_t Int() {
    switch (Below(5)) {
      case 0: return 0;
      case 1: return int64_t(Below(1000)) - 500;
      case 2: return 1'700'000'000'000 + int64_t(Below(1'000'000'000));
      case 3:
        if (!odd_) return int64_t(Below(1000));
        return Coin() ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
      default: return Coin() ? 999'999'999'999'999'999 : -999'999'999'999'999'999;
    }
  }
  template <class T, class Fn>
  std::vector<T> List(size_t most, Fn fn) {
    std::vector<T> out(Below(most + 1));
    for (T& t : out) t = fn();
    return out;
  }
  Incident Record() {
    odd_ = Coin(3);
    Incident i;
    for (std::string* s : {&i.id, &i.zone_id, &i.zone, &i.kind, &i.state, &i.did, &i.reason, &i.offline_event_id,
                           &i.rule_id, &i.rule, &i.condition, &i.object})
      *s = Text();
    for (int64_t* n :
         {&i.start_ms, &i.end_ms, &i.people, &i.next_alert_ms, &i.escalated, &i.first_alert_ms, &i.last_alert_ms})
      *n = Int();
    i.interrupted = Coin();
    i.cameras = List<std::string>(3, [&] { return Text(); });
    i.tracks =
        List<IncTrack>(4, [&] { return IncTrack{Text(), Text(), Text(), Text(), Text(), Int(), Int(), Coin()}; });
    i.alerts = List<Alert>(3, [&] {
      return Alert{Int(), Int(), Coin() ? std::optional<int64_t>(Int()) : std::nullopt,
                   List<std::string>(2, [&] { return Text(); }),
                   List<AlertResult>(2, [&] { return AlertResult{Text(), Text(), Coin(), Int(), Text(), Int()}; })};
    });
    if (Coin()) i.ack = Ack{Int(), Actor{{"role", Text()}, {Text(), Text()}}, Text(), Int()};
    i.RebuildIndex();
    return i;
  }
  // text with one byte dropped, doubled or replaced by a byte of JSON's
  // syntax.
  std::string Mutated(std::string text) {
    static const std::string bytes = "{}[],:\"0123456789-.enul tf\\ ";
    const size_t at = Below(text.size());
    switch (Below(3)) {
      case 0: text.erase(at, 1); break;
      case 1: text.insert(at, 1, text[at]); break;
      default: text[at] = bytes[Below(bytes.size())];
    }
    return text;
  }

 private:
  std::mt19937 g_;
  bool odd_ = false;
};

TEST(IncidentScanTest, RandomRecordsAndTheirMutationsReadAsTheGeneralReaderReadsThem) {
  Random r(116);
  size_t scanned = 0;
  constexpr size_t kRecords = 3000;
  for (size_t n = 0; n < kRecords; ++n) {
    const Incident i = r.Record();
    const std::string text = IncidentText(i);
    // The writer's own text without escapes or long integers is always read.
    const bool plain = text.find('\\') == std::string::npos && text.find("9223372036854775") == std::string::npos &&
                       std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    const std::optional<Incident> s = ScanIncident(text);
    EXPECT_EQ(s.has_value(), plain) << text;
    if (s) {
      ++scanned;
      EXPECT_EQ(*s, i) << text;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectAgree(text));
    for (int m = 0; m < 8; ++m) ASSERT_NO_FATAL_FAILURE(ExpectAgree(r.Mutated(text)));
  }
  EXPECT_GT(scanned, kRecords / 4);
}

TEST(IncidentScanTest, OtherFormsAreHandedOverOrReadAlike) {
  const std::string base =
      R"({"id":"inc_1","zone_id":"rzn_1","zone":"Pool","kind":"intrusion","state":"ended","start_ms":10,)"
      R"("end_ms":20,"people":1,"cameras":["cam1"],"tracks":[{"row_id":"r1","event_id":"e1","did":"cam1",)"
      R"("entered_ms":10,"last_in_ms":20}],"alerts":null,"ack":{"at_ms":15,"by":{"role":"owner"},"after_ms":5}})";
  struct Case {
    std::string text;
    bool scanned;
  };
  const std::vector<Case> cases = {
      {base, true},
      {R"({})", true},
      {R"({"people":-0,"cameras":null,"ack":null})", true},
      {R"({"id":"inc_1","kind":"unwatched","reason":"offline"})", true},
      {R"({"tracks":[]})", true},
      // Spaces, in any place.
      {R"({"id": "inc_1"})", false},
      {R"( {"id":"inc_1"})", false},
      {R"({"id":"inc_1"} )", false},
      // Keys out of the writer's order, repeated or unknown.
      {R"({"zone_id":"z","id":"i"})", false},
      {R"({"id":"a","id":"b"})", false},
      {R"({"id":"a","extra":1})", false},
      {R"({"ack":{"at_ms":1,"by":{"role":"a","role":"b"}}})", false},
      // Escapes and text beyond ASCII.
      {R"({"zone":"P\u006fol"})", false},
      {R"({"zone":"a\"b"})", false},
      {"{\"zone\":\"Caf\xc3\xa9\"}", false},
      {"{\"zone\":\"\xff\"}", false},
      // Numbers other than short integers.
      {R"({"people":1234567890123456789})", false},
      {R"({"people":9223372036854775808})", false},
      {R"({"people":1.0})", false},
      {R"({"people":1e3})", false},
      {R"({"people":01})", false},
      {R"({"people":-})", false},
      // Nulls the general reader refuses, and wrong types.
      {R"({"cameras":[null]})", false},
      {R"({"people":"1"})", false},
      {R"({"ack":[]})", false},
      {R"({"tracks":{}})", false},
      {R"([])", false},
      {R"("x")", false},
      // Broken text.
      {R"({"id":"inc_1")", false},
      {R"({"id":"inc_1"}})", false},
      {"", false},
      {std::string("{\"id\":\"a\0b\"}", 12), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanIncident(c.text).has_value(), c.scanned) << c.text;
    ExpectAgree(c.text);
  }
}

TEST(IncidentReplyTest, WrittenStraightOutIsTheDumpOfTheTreeInEveryForm) {
  Random r(1160);
  const std::vector<std::optional<IncidentViewer>> viewers = {std::nullopt, IncidentViewer{false},
                                                              IncidentViewer{true}};
  for (int n = 0; n < 2000; ++n) {
    Incident i = r.Record();
    if (r.Coin(3)) i.kind = std::string(r.Coin() ? kUnwatched : kIntrusion);
    if (i.ack && r.Coin()) i.ack->by["role"] = "owner";
    for (const auto& viewer : viewers) {
      const size_t alerts = r.Below(3), tracks = r.Below(3);
      std::string written;
      json::Writer w(written);
      WriteIncidentJSON(w, i, viewer, alerts, tracks);
      ASSERT_EQ(written, json::Dump(IncidentJSON(i, viewer, alerts, tracks)));
    }
  }
}

}  // namespace
}  // namespace tavrel::zones
