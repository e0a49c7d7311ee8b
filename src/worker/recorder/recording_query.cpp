#include "worker/recorder/recording_query.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <map>
#include <vector>

#include "camid/camid.h"
#include "httpserver/query.h"
#include "worker/media/picture_reply.h"

namespace tavrel::worker {
namespace {

const char* const kInvalid = "invalid_request";
const char* const kUnknownKey = "unknown or repeated query parameter";

// Every key one of names and given once; the values by key.
std::optional<std::map<std::string, std::string>> OnlyOnce(std::string_view query,
                                                           std::initializer_list<std::string_view> names) {
  std::map<std::string, std::string> values;
  for (auto& [k, v] : StrictQuery(query)) {
    if (std::find(names.begin(), names.end(), k) == names.end()) return std::nullopt;
    if (!values.emplace(k, v).second) return std::nullopt;
  }
  return values;
}

constexpr int64_t kBad = -1;

// Digits only (no sign, no blanks), below limit; kBad otherwise.
int64_t Whole(std::string_view text, int64_t limit) {
  if (text.empty() || text.size() > 18) return kBad;
  for (char c : text) {
    if (c < '0' || c > '9') return kBad;
  }
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v < limit ? v : kBad;
}

// The value of key read by Whole; kBad when absent.
int64_t WholeOf(const std::map<std::string, std::string>& values, const std::string& key, int64_t limit) {
  auto it = values.find(key);
  return it == values.end() ? kBad : Whole(it->second, limit);
}

template <typename T>
T Refused(std::string code, std::string message) {
  T out;
  out.code = std::move(code);
  out.message = std::move(message);
  return out;
}

}  // namespace

std::optional<double> FiniteNumber(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || at != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

MsRange ReadMsRange(std::string_view query) {
  auto values = OnlyOnce(query, {"from", "to"});
  if (!values) return Refused<MsRange>(kInvalid, kUnknownKey);
  const int64_t from = WholeOf(*values, "from", kMaxMs), to = WholeOf(*values, "to", kMaxMs);
  if (from == kBad || to == kBad || from > to) {
    return Refused<MsRange>(kInvalid, "from and to are Unix milliseconds, from <= to");
  }
  MsRange out;
  out.from = from;
  out.to = to;
  return out;
}

MonthQuery ReadMonth(std::string_view query) {
  auto values = OnlyOnce(query, {"month"});
  const std::string text = values && values->contains("month") ? values->at("month") : "";
  auto refused = [] { return Refused<MonthQuery>(kInvalid, "month=YYYY-MM is required"); };
  if (text.size() != 7 || text[4] != '-') return refused();
  const int64_t year = Whole(std::string_view(text).substr(0, 4), 10000);
  const int64_t month = Whole(std::string_view(text).substr(5, 2), 100);
  if (year < 2000 || year > 2200 || month < 1 || month > 12) return refused();
  MonthQuery out;
  out.year = static_cast<int>(year);
  out.month = static_cast<int>(month);
  out.text = text;
  return out;
}

ClipQuery ReadClipQuery(std::string_view query) {
  auto values = OnlyOnce(query, {"part", "format"});
  if (!values) return Refused<ClipQuery>(kInvalid, kUnknownKey);
  ClipQuery out;
  if (auto it = values->find("part"); it != values->end() && !it->second.empty()) {
    const int64_t part = Whole(it->second, 1001);
    if (part < 1) return Refused<ClipQuery>(kInvalid, "part is a number from 1");
    out.part = static_cast<int>(part);
  }
  if (auto it = values->find("format"); it != values->end() && !it->second.empty()) {
    if (it->second != "h264") return Refused<ClipQuery>(kInvalid, "format is h264 or absent");
    out.h264 = true;
  }
  return out;
}

RingQuery ReadRingQuery(std::string_view query) {
  auto values = OnlyOnce(query, {"did", "from_ms", "to_ms"});
  if (!values) return Refused<RingQuery>(kInvalid, kUnknownKey);
  RingQuery out;
  if (auto it = values->find("did"); it != values->end()) {
    auto [normal, valid] = camid::Normalize(it->second);
    if (!valid || normal != it->second) return Refused<RingQuery>(kInvalid, "did is malformed");
    out.did = it->second;
  }
  if (values->contains("from_ms") || values->contains("to_ms")) {
    const int64_t from = WholeOf(*values, "from_ms", kMaxMs), to = WholeOf(*values, "to_ms", kMaxMs);
    if (from == kBad || to == kBad || from >= to) {
      return Refused<RingQuery>(kInvalid, "from_ms and to_ms come together, from_ms before to_ms");
    }
    out.from_ms = from;
    out.to_ms = to;
  }
  return out;
}

QueryRefusal ReadNoParams(std::string_view query) {
  if (!query.empty()) return {kInvalid, "no parameters"};
  return {};
}

SpriteQuery ReadSpriteQuery(std::string_view query) {
  const auto values = StrictQuery(query);
  for (const auto& [k, v] : values) {
    if (k != "count" && k != "w") return Refused<SpriteQuery>(kInvalid, "count and w only");
  }
  auto count = IntParam(values, "count", 24, 1, 60);
  auto width = IntParam(values, "w", 160, 64, 320);
  if (!count || !width) return Refused<SpriteQuery>(kInvalid, "count is 1 to 60, w 64 to 320");
  SpriteQuery out;
  out.count = *count;
  out.width = *width;
  return out;
}

FrameQuery ReadFrameQuery(std::string_view query) {
  auto values = OnlyOnce(query, {"t", "w", "rect"});
  if (!values) return Refused<FrameQuery>(kInvalid, "t, w and rect only");
  FrameQuery out;
  auto t = values->contains("t") ? FiniteNumber(values->at("t")) : std::nullopt;
  if (!t || *t < 0) return Refused<FrameQuery>("invalid_time", "t is seconds from the start of the clip");
  out.t = *t;
  auto width = IntParam(StrictQuery(query), "w", 0, 16, 3840);
  if (!width) return Refused<FrameQuery>(kInvalid, "w is 16 to 3840");
  out.width = *width;
  if (auto it = values->find("rect"); it != values->end() && !it->second.empty()) {
    std::vector<double> n;
    std::string_view rest = it->second;
    bool bad = false;
    for (;;) {
      const size_t comma = rest.find(',');
      auto v = FiniteNumber(rest.substr(0, comma));
      if (!v || n.size() == 4) {
        bad = true;
        break;
      }
      n.push_back(*v);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (bad || n.size() != 4 || n[0] < 0 || n[1] < 0 || n[2] < 0.02 || n[3] < 0.02 || n[0] + n[2] > 1 ||
        n[1] + n[3] > 1) {
      return Refused<FrameQuery>("invalid_rect", "rect is x,y,w,h within 0..1, w and h at least 0.02");
    }
    out.rect = std::array<double, 4>{n[0], n[1], n[2], n[3]};
  }
  return out;
}

}  // namespace tavrel::worker
