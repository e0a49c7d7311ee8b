#include "vision/detect/class_table.h"

#include <algorithm>

namespace tavrel::vision::detect {

namespace {

constexpr std::array<int, 16> BuildTracked() {
  std::array<int, 16> out{};
  size_t n = 0;
  out[n++] = base::kCocoPerson;
  for (int c : base::kCocoVehicles) out[n++] = c;
  for (int c : base::kCocoAnimals) out[n++] = c;
  std::sort(out.begin(), out.end());
  return out;
}

constexpr std::array<int, 16> kTracked = BuildTracked();

// Group per COCO index; -1 for the classes Detect ignores.
constexpr std::array<signed char, kCocoClasses> kGroups = [] {
  std::array<signed char, kCocoClasses> g{};
  g.fill(-1);
  g[base::kCocoPerson] = static_cast<signed char>(Class::kPerson);
  for (int c : base::kCocoVehicles) g[c] = static_cast<signed char>(Class::kVehicle);
  for (int c : base::kCocoAnimals) g[c] = static_cast<signed char>(Class::kAnimal);
  return g;
}();

}  // namespace

std::string_view ClassName(Class c) {
  switch (c) {
    case Class::kPerson: return "person";
    case Class::kObject: return "object";
    case Class::kAnimal: return "animal";
    default: return "vehicle";
  }
}

std::optional<Class> TrackedGroup(int coco) {
  if (coco < 0 || coco >= kCocoClasses || kGroups[coco] < 0) return std::nullopt;
  return static_cast<Class>(kGroups[coco]);
}

const std::array<int, 16>& TrackedIndices() { return kTracked; }

Class AllGroup(int coco) {
  const auto g = TrackedGroup(coco);
  return g && *g != Class::kAnimal ? *g : Class::kObject;
}

}  // namespace tavrel::vision::detect
