// The weekly window of a share grant: "HH:MM-HH:MM/<weekday digits>", e.g.
// "22:00-06:00/67". The start may be later than the end (a window over
// midnight); weekdays are 1 to 7, strictly ascending.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::sharing {

struct ScheduleWindow {
  std::string start;      // "HH:MM"
  std::string end;        // "HH:MM"
  std::vector<int> days;  // 1..7, ascending
};

bool ValidSchedule(std::string_view text);

// The parts of a valid schedule; empty texts and no days for any other text.
ScheduleWindow ScheduleParts(std::string_view text);

}  // namespace tavrel::sharing
