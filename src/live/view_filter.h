// What a shared viewer's session may see of the hub's live state. Given
// with the session's options; owners' sessions have none.
//
// Both calls run under the state hub's lock: they must not block and must
// not call back into the hub.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::live {

class ViewFilter {
 public:
  virtual ~ViewFilter() = default;
  // Whether the viewer may see this camera.
  virtual bool Camera(std::string_view did) const = 0;
  // The event (encoded JSON object) as the viewer may see it, members
  // removed or rewritten; nullopt hides it.
  virtual std::optional<std::string> Event(std::string_view event) const = 0;
};

}  // namespace tavrel::live
