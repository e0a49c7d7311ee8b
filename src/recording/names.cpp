#include "recording/names.h"

#include <algorithm>
#include <regex>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/names.h"
#include "base/text.h"

namespace tavrel::recording {
namespace {

constexpr size_t kMaxFolderChars = 60;
constexpr std::string_view kDropped = "\\/:*?\"<>|";

bool SameWallTime(const base::LocalTime& a, const base::LocalTime& b) {
  return a.day == b.day && a.minute == b.minute && a.second == b.second;
}

}  // namespace

std::string DateOf(int64_t day) {
  auto ymd = date::year_month_day(date::sys_days(date::days(day)));
  return fmt::format("{:04}-{:02}-{:02}", int{ymd.year()}, unsigned{ymd.month()}, unsigned{ymd.day()});
}

bool ReservedDeviceName(std::string_view element) {
  const std::string stem = base::Upper(element.substr(0, element.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

std::string CameraFolder(std::string_view name, std::string_view camera_id) {
  // Code points kept, as byte ranges of name.
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < name.size();) {
    size_t start = i;
    int32_t cp = base::NextCodePoint(name, i);
    if (cp < 0) {
      ++i;  // an invalid byte reads as U+FFFD, which is dropped
      continue;
    }
    bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    bool dropped = (cp < 0x80 && kDropped.find(static_cast<char>(cp)) != std::string_view::npos) || cp == 0xFFFD;
    if (!control && !dropped) kept.push_back(name.substr(start, i - start));
  }
  auto is_space = [](std::string_view c) {
    size_t i = 0;
    return base::IsSpaceCodePoint(base::NextCodePoint(c, i));
  };
  size_t begin = 0, end = kept.size();
  while (begin < end && is_space(kept[begin])) ++begin;
  while (end > begin && is_space(kept[end - 1])) --end;
  end = std::min(end, begin + kMaxFolderChars);
  while (end > begin && (kept[end - 1] == "." || kept[end - 1] == " ")) --end;
  while (begin < end && kept[begin] == ".") ++begin;
  std::string folder;
  for (size_t i = begin; i < end; ++i) folder += kept[i];
  if (folder.empty()) {
    std::string id(camera_id);
    std::replace(id.begin(), id.end(), ':', '@');
    return "Camera " + id;
  }
  if (ReservedDeviceName(folder)) folder.insert(0, "_");
  return folder;
}

bool Ambiguous(int64_t at_ms, const base::Zone& zone) {
  const base::LocalTime t = zone.At(at_ms);
  return SameWallTime(zone.At(at_ms + 3600000), t) || SameWallTime(zone.At(at_ms - 3600000), t);
}

std::string ClockName(int64_t at_ms, const base::Zone& zone) {
  const base::LocalTime t = zone.At(at_ms);
  std::string name = fmt::format("{:02}-{:02}-{:02}", t.minute / 60, t.minute % 60, t.second);
  if (Ambiguous(at_ms, zone)) {
    int64_t off = t.offset_s < 0 ? -t.offset_s : t.offset_s;
    name += fmt::format("{}{:02}{:02}", t.offset_s < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return name;
}

std::string SegmentPath(std::string_view folder, int64_t at_ms, const base::Zone& zone, std::string_view quality) {
  return fmt::format("Recordings/{}/{}/{}{}.mp4", folder, DateOf(zone.At(at_ms).day), ClockName(at_ms, zone),
                     quality == "sd" ? " SD" : "");
}

std::string ClipPath(std::string_view folder, std::string_view kind, int64_t at_ms, const base::Zone& zone, int part) {
  std::string path = fmt::format("Events/{}/{} {} - {}", DateOf(zone.At(at_ms).day), ClockName(at_ms, zone), folder, ClipLabel(kind));
  if (part >= 2) path += fmt::format(" ({})", part);
  return path;
}

bool IsClipFile(std::string_view rel) {
  static const std::regex kClip(R"(Events/\d{4}-\d{2}-\d{2}/\d{2}-\d{2}-\d{2}([+-]\d{4})? [^/]* - [^/]+\.(mp4|jpg)(\.tmp)?)");
  return std::regex_match(rel.begin(), rel.end(), kClip);
}

std::string_view ClipLabel(std::string_view kind) {
  if (kind == "person_any") return "person";
  if (kind == "person_unknown") return "stranger";
  if (kind == "person_known") return "family";
  if (kind == "vehicle" || kind == "animal") return kind;
  return "event";
}

std::string LabelKey(std::string_view kind) {
  if (kind == "person_unknown") return "event.stranger";
  if (kind == "person_known") return "event.family_generic";
  if (kind == "person_any") return "event.person";
  return "event." + std::string(kind);
}

}  // namespace tavrel::recording
