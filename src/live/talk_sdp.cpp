#include "live/talk_sdp.h"

#include "base/text.h"

namespace tavrel::live {

std::optional<std::string_view> SdpSection(std::string_view sdp, std::string_view mid) {
  const std::string attribute = "a=mid:" + std::string(mid);
  // Every section starts right after a line feed; the text before the
  // first one is the session part.
  size_t at = sdp.find("\nm=");
  while (at != std::string_view::npos) {
    const size_t begin = at + 1;
    const size_t next = sdp.find("\nm=", begin);
    std::string_view section = sdp.substr(begin, next == std::string_view::npos ? next : next - begin);
    for (size_t found = section.find(attribute); found != std::string_view::npos;
         found = section.find(attribute, found + 1)) {
      // Only a whole line counts: "a=mid:1" never matches "a=mid:10".
      const bool line_start = found == 0 || section[found - 1] == '\n';
      const size_t end = found + attribute.size();
      const bool line_end = end == section.size() || section[end] == '\r' || section[end] == '\n';
      if (line_start && line_end) return section;
    }
    // The last section may lack its final line feed; white space after the
    // mid line ends the text just the same.
    if (next == std::string_view::npos && base::Trim(section).ends_with("\n" + attribute)) return section;
    at = next;
  }
  return std::nullopt;
}

bool TalkLineUsable(std::string_view offer, std::string_view mid, std::string_view codec) {
  auto section = SdpSection(offer, mid);
  if (!section || !section->starts_with("m=audio ") || section->starts_with("m=audio 0 ")) return false;
  if (section->find("a=sendrecv") == std::string_view::npos && section->find("a=sendonly") == std::string_view::npos) {
    return false;
  }
  return base::Upper(*section).find(codec == "opus" ? "OPUS/48000" : "PCMA/8000") != std::string::npos;
}

}  // namespace tavrel::live
