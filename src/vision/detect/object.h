// What the object detector reports: one box with its class group and COCO
// label. Plain values.
#pragma once

#include <string_view>

#include "vision/img/rect.h"

namespace tavrel::vision::detect {

// The class groups the hub tracks.
enum class Class : int { kPerson = 0, kVehicle = 1, kObject = 2, kAnimal = 3 };

// "person", "object", "animal"; "vehicle" for 1 and for any other value.
std::string_view ClassName(Class c);

struct Object {
  img::Rect box;    // pixels of the input picture, clipped to it
  float score = 0;  // class score times objectness
  Class cls = Class::kPerson;
  std::string_view label;  // COCO name, e.g. "car"; static storage
};

}  // namespace tavrel::vision::detect
