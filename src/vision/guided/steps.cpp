#include "vision/guided/steps.h"

#include <algorithm>
#include <set>

namespace tavrel::guided {

const StepDef* StepOf(std::string_view key) {
  auto it = std::find_if(kSteps.begin(), kSteps.end(), [&](const StepDef& s) { return s.key == key; });
  return it == kSteps.end() ? nullptr : &*it;
}

std::vector<std::string> RideAlong(const std::vector<std::string>& keys) {
  std::set<std::string_view> guides;
  bool any_plain = false;
  for (const auto& k : keys) {
    const StepDef* s = StepOf(k);
    if (s != nullptr && !s->extra) {
      guides.insert(s->guide);
      any_plain = true;
    }
  }
  std::vector<std::string> out;
  for (const StepDef& row : kSteps) {
    if (row.extra && any_plain && !guides.contains(row.guide)) continue;
    for (const auto& k : keys) {
      if (k == row.key) out.push_back(k);
    }
  }
  return out;
}

}  // namespace tavrel::guided
