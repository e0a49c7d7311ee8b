#include "worker/talk/talk_body.h"

namespace tavrel::worker {

void ReadTalkStart(const json::Json& value, TalkStartBody& b) {
  json::ObjectReader r(value);
  b.session = r.Optional<std::string>("session").value_or("");
  b.sdp = r.Optional<std::string>("sdp").value_or("");
  b.mid = r.Optional<std::string>("mid").value_or("");
  b.mode = r.Optional<std::string>("mode").value_or("");
  b.takeover = r.Optional<bool>("takeover").value_or(false);
  b.talking = r.Optional<bool>("talking").value_or(false);
  b.channel = r.Optional<bool>("channel").value_or(false);
  b.duplex = r.Optional<std::string>("duplex").value_or("");
  r.Finish();
}

bool ValidTalkStart(const TalkStartBody& b) {
  const bool one_line = b.sdp.empty() == b.channel;
  return one_line && !b.mid.empty() && b.mid.size() <= kMaxTalkMid &&
         (b.mode.empty() || b.mode == "half" || b.mode == "full");
}

}  // namespace tavrel::worker
