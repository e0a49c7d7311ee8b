#include "sharing/schedule.h"

namespace tavrel::sharing {
namespace {

bool Digit(char c, char max = '9') { return c >= '0' && c <= max; }

// "HH:MM" with hours 00-23 and minutes 00-59.
bool ValidTime(std::string_view t) {
  if (t.size() != 5 || t[2] != ':' || !Digit(t[0], '2') || !Digit(t[1]) || !Digit(t[3], '5') || !Digit(t[4])) {
    return false;
  }
  return t[0] != '2' || t[1] <= '3';
}

}  // namespace

bool ValidSchedule(std::string_view text) {
  if (text.size() < 13 || text.size() > 19 || text[5] != '-' || text[11] != '/') return false;
  if (!ValidTime(text.substr(0, 5)) || !ValidTime(text.substr(6, 5))) return false;
  char last = '0';
  for (char c : text.substr(12)) {
    if (c < '1' || c > '7' || c <= last) return false;
    last = c;
  }
  return true;
}

ScheduleWindow ScheduleParts(std::string_view text) {
  if (!ValidSchedule(text)) return {};
  ScheduleWindow w{std::string(text.substr(0, 5)), std::string(text.substr(6, 5)), {}};
  for (char c : text.substr(12)) w.days.push_back(c - '0');
  return w;
}

}  // namespace tavrel::sharing
