// What a session needs of a "state" data channel (built elsewhere): keyed
// entries where a newer entry of the same topic and key replaces one not
// yet sent. Keyed and Wants are called under the session lock and must not block or
// call back into the session.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::live {

class StateChannel {
 public:
  virtual ~StateChannel() = default;
  virtual void Keyed(std::string_view topic, std::string_view key, std::string json) = 0;
  // Whether the viewer subscribed to the topic; reports nobody wants are
  // not built.
  virtual bool Wants(std::string_view topic) const = 0;
  virtual void Close() = 0;
};

}  // namespace tavrel::live
