// A camera's tracking settings document: the strict reading of a PUT body,
// the checks an update passes in their fixed order (each with the message
// the owner sees), the one encoding of the document that is stored (and
// later compared byte for byte with what the analysis took), and the view
// the API answers.
//
// Pure: no store, no analysis. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace tavrel::worker {

inline constexpr size_t kMaxTrackingZones = 8;

// The update refused: answered 422 with the code and message.
struct TrackingRefusal {
  std::string code{};
  std::string message{};
  bool operator==(const TrackingRefusal&) const = default;
};

// The PUT body. A member left out (or null) takes false, 0, none or an
// empty list, not the default document's value.
struct TrackingBody {
  struct Detect {
    bool person = false;
    bool vehicle = false;
    bool motion = false;
    std::optional<std::vector<std::string>> animals{};  // none: absent or null
  };
  struct Night {
    bool stranger_alert = false;
    std::string from{};
    std::string to{};
  };
  bool enabled = false;
  Detect detect{};
  double sensitivity = 0;
  std::optional<Night> night{};
  std::vector<json::Json> zones{};  // each kept undecoded until checked
};

// Reads the body strictly: unknown members refused at every level (a
// reply's "applied" too), wrong types refused; "animals_auto" and
// "animals_tracked" of "detect" are read as lists of texts and dropped.
// Throws json::DecodeError.
TrackingBody DecodeTrackingBody(const json::Json& body);

// The checks after the camera is known, in order: the zone count, each
// zone's reading, resolution against the stored zone of its id (from
// `stored`, the camera's stored text) and colour, the sensitivity and
// night, the animal labels, the zone ids and names. Gives the document's
// stored text, or the first refusal. Never throws.
std::variant<std::string, TrackingRefusal> UpdatedTracking(const TrackingBody& body, std::string_view stored);

// The settings view of a stored text (the default document for an empty
// one): "detect" completed with "animals" (when absent or null),
// "animals_auto" (the automations' labels, as given) and "animals_tracked"
// (chosen or automatic, in the labels' order), each zone with its outline
// and shape list. Throws json::DecodeError when the text is not a JSON
// object.
json::Json TrackingView(std::string_view text, const std::vector<std::string>& animals_auto);

}  // namespace tavrel::worker
