// The zone body of requests and its lock form: the three accepted forms of a
// zone (a polygon; include and exclude shapes; a list of shapes each with a
// mode), their strict reading and resolution with every message shown to
// the user, the view given back to clients (outline and shape list added),
// and a lock's shape (a box or a zone) with its geometry and view.
//
// The geometry itself (shapes, zone validation, outline) is vision/geom's;
// this file only reads bodies into it and words the refusals.
//
// Plain values and pure functions, safe from any thread. Refusals of a body
// are ShapeError, whose text is the message answered 422 invalid_shape;
// other decoding faults are json::DecodeError (the caller words those).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vision/geom/shape.h"
#include "vision/geom/zone.h"

namespace tavrel::zones {

// A zone body refused: what() is the user-facing message as it stands.
class ShapeError : public Error {
 public:
  explicit ShapeError(const std::string& msg) : Error(msg, "zones.ShapeError") {}
  std::string Msg() const { return what(); }
};

// A member of a zone body of the wrong JSON type (numbers out of a double's
// range included).
inline constexpr char kMsgZoneTypes[] = "a zone is {polygon} or {include, exclude?, aspect?} with numbers in 0..1";

// What a zone body resolves to: a plain polygon zone (points, no shapes)
// or a shape zone (include shapes, optional exclude shapes and aspect, no
// polygon).
struct ResolvedZone {
  std::vector<vision::geom::Point> polygon{};
  vision::geom::Zone shapes{};

  bool IsPolygon() const { return shapes.include.empty(); }
  // The zone as shapes: a polygon zone as its one polygon include shape.
  vision::geom::Zone AsZone() const;
  bool operator==(const ResolvedZone&) const = default;
};

// The zone members of a request body, which sit at the body's top level.
// Absent members are none; JSON null reads as absent; an empty list is a
// present list (so `"include": []` is told apart from no include).
struct ZoneIn {
  std::optional<json::Json> polygon{};  // kept undecoded until Resolve
  std::optional<std::vector<vision::geom::Shape>> include{};
  std::optional<std::vector<vision::geom::Shape>> exclude{};
  std::optional<std::vector<json::Json>> shapes{};  // shape objects each with "mode"
  std::optional<double> aspect{};

  // Folds `shapes` into include and exclude (include then present, maybe
  // empty; shapes absent). Nothing without shapes. Throws ShapeError: "send
  // shapes or include / exclude, not both", "shapes are objects with type
  // and mode", "a shape's mode is include or exclude", a shape's geometry
  // message, or "a shape is rect, ellipse or polygon".
  void FromShapes();

  // Runs FromShapes, then resolves the body against the previous stored
  // zone of the same id when there is one (a stored polygon zone given as
  // one polygon include shape): a sent polygon equal to the outline of a
  // previous zone that is not a plain polygon keeps that previous zone.
  // Throws ShapeError with the first rule broken; the geometry's messages
  // pass unchanged, a bare polygon's without its "include[0]: ".
  ResolvedZone Resolve(const std::optional<vision::geom::Zone>& previous = std::nullopt);

  bool operator==(const ZoneIn&) const = default;
};

// A lock's box in picture fractions, as sent.
struct ShapeBox {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const ShapeBox&) const = default;
};

// A lock's shape: `box` (members x, y, w, h matched without regard to
// case) beside the zone members.
struct LockShape {
  std::optional<ShapeBox> box{};
  ZoneIn zone{};

  // The zone of the shape: with at least one include shape, include,
  // exclude and aspect; else, with a polygon that reads as points, a zone of
  // that one polygon; else none (a box, an unreadable polygon). Never throws.
  std::optional<vision::geom::Zone> Geometry() const;
  bool operator==(const LockShape&) const = default;
};

// One tracking zone of a tracking settings request: id, name and colour
// (null and absent read as empty) beside the zone members.
struct TrackZoneIn {
  std::string id{};
  std::string name{};
  std::string color{};
  ZoneIn zone{};
  bool operator==(const TrackZoneIn&) const = default;
};

// Decodes one JSON object strictly (unknown members refused, at every
// level the zone reads) into the target. Throws ShapeError with a geometry
// message raised while reading include or exclude shapes, ShapeError with
// kMsgZoneTypes for a wrong type at polygon, include, exclude, shapes,
// aspect or box (or inside them), and json::DecodeError unchanged for
// anything else (not an object, an unknown member, a wrong type elsewhere,
// text that is not JSON). The text forms read numbers too large for a
// double as a wrong type, never as a fault of the whole text.
void DecodeZoneIn(const json::Json& body, LockShape& out);
void DecodeZoneIn(std::string_view body, LockShape& out);
void DecodeZoneIn(const json::Json& body, TrackZoneIn& out);
void DecodeZoneIn(std::string_view body, TrackZoneIn& out);
// Text held in a std::string is text, not a JSON string value.
inline void DecodeZoneIn(const std::string& body, LockShape& out) { DecodeZoneIn(std::string_view(body), out); }
inline void DecodeZoneIn(const std::string& body, TrackZoneIn& out) { DecodeZoneIn(std::string_view(body), out); }

// A stored lock shape read leniently: members other than the shape's are
// ignored; none when the rest does not decode. Never throws.
std::optional<LockShape> StoredLockShape(const json::Json& stored);

// The zone view, in place on a decoded JSON object. With an `include` key:
// when the object reads as a zone with an include shape, `polygon` is set
// to its outline unless present, then WithShapes; otherwise unchanged.
// Without one: a `polygon` that reads as a non-empty point list gives
// WithShapes of that one polygon; otherwise unchanged. Never throws; a
// value that is not an object is left as it is.
void WithOutline(json::Json& view);
// Sets `shapes` (unless present) to each include shape, then each exclude
// shape, in its JSON form with "mode" "include" or "exclude"; an empty list
// when there are none.
void WithShapes(json::Json& view, const std::vector<vision::geom::Shape>& include,
                const std::vector<vision::geom::Shape>& exclude, double aspect);

// The shape member of a lock's API view: a stored shape object holding
// `include` through WithOutline; anything else as stored. Never throws.
json::Json LockShapeView(const json::Json& stored);

}  // namespace tavrel::zones
