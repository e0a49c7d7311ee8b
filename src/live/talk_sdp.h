// Reading a viewer's talk offer: the SDP section of one m-line, and whether
// that section can carry a talk line of a codec. Both read outside bytes
// and never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::live {

// The section of `sdp` that belongs to the m-line with media id `mid`,
// beginning "m=" and running to the next m-line (or the end); nothing when
// no section carries "a=mid:<mid>" as a whole line. Lines may end in CR LF
// or LF alone; the session part before the first m-line never matches.
std::optional<std::string_view> SdpSection(std::string_view sdp, std::string_view mid);

// Whether the offer's section for `mid` is an audio m-line that is not
// refused (port 0), that the viewer sends on ("a=sendrecv" or "a=sendonly")
// and that offers the codec: "OPUS/48000" for "opus", "PCMA/8000" for any
// other codec (any case).
bool TalkLineUsable(std::string_view offer, std::string_view mid, std::string_view codec);

}  // namespace tavrel::live
