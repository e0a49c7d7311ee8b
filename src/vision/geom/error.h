// The one failure type of zone geometry.
//
// Every failure of this package (reading, validating, writing shapes, zones
// and lines) is a geom::Error. Its text is the message shown to API users as
// it stands, so callers catch this type and hand Msg() on unchanged.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrel::vision::geom {

class Error : public tavrel::Error {
 public:
  explicit Error(const std::string& msg) : tavrel::Error(msg, "geom.Error") {}
  // The message exactly as the user sees it.
  std::string Msg() const { return what(); }
};

// Messages that more than one operation gives.
inline constexpr char kMsgNotAShapeType[] = "a shape is a rect, an ellipse or a polygon";
inline constexpr char kMsgPolygonNotFinite[] = "a polygon has finite numbers only";

}  // namespace tavrel::vision::geom
