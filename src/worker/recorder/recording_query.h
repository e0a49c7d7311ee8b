// Readers of the recording and event-video routes' query texts. Each
// refuses unknown and repeated keys before reading any value, reads only
// what it names and never touches the store, so a bad request is refused
// before anything is looked up. A refusal is a 422 with its code and
// message; `code` is empty when the query was read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::worker {

// Timeline and export bounds: below 2^50.
inline constexpr int64_t kMaxMs = int64_t{1} << 50;

struct QueryRefusal {
  std::string code;  // "invalid_request", "invalid_time", "invalid_rect"
  std::string message;
  bool ok() const { return code.empty(); }
};

// "from" and "to", each exactly once, base-10, 0 <= value < 2^50, from <= to.
struct MsRange : QueryRefusal {
  int64_t from = 0, to = 0;
};
MsRange ReadMsRange(std::string_view query);

// "month" exactly once as YYYY-MM, the year 2000 to 2200.
struct MonthQuery : QueryRefusal {
  int year = 0, month = 0;
  std::string text;
};
MonthQuery ReadMonth(std::string_view query);

// "part" (1 to 1000, absent or empty: 1) and "format" ("h264", absent or
// empty: the stored file), each at most once.
struct ClipQuery : QueryRefusal {
  int part = 1;
  bool h264 = false;
};
ClipQuery ReadClipQuery(std::string_view query);

// DELETE /v1/recordings: "did" (normal form, absent: every camera),
// "from_ms" and "to_ms" (both or neither, from_ms < to_ms); to_ms 0 when
// absent.
struct RingQuery : QueryRefusal {
  std::string did;
  int64_t from_ms = 0, to_ms = 0;
};
RingQuery ReadRingQuery(std::string_view query);

// The event timeline takes no parameter.
QueryRefusal ReadNoParams(std::string_view query);

// Sprite sheet: "count" (default 24, 1 to 60) and "w" (default 160, 64 to
// 320).
struct SpriteQuery : QueryRefusal {
  int count = 24, width = 160;
};
SpriteQuery ReadSpriteQuery(std::string_view query);

// One frame: "t" (finite seconds >= 0, required), "w" (0 when absent,
// else 16 to 3840), "rect" (four fractions x,y,w,h within 0..1, w and h at
// least 0.02; absent or empty: none).
struct FrameQuery : QueryRefusal {
  double t = 0;
  int width = 0;
  std::optional<std::array<double, 4>> rect;
};
FrameQuery ReadFrameQuery(std::string_view query);

// A whole text as a finite decimal number (no NaN, infinity or overflow).
std::optional<double> FiniteNumber(std::string_view text);

}  // namespace tavrel::worker
