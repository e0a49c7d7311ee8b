// Parameter sets carried in an SDP format line ("a=fmtp:" parameters such as
// "packetization-mode=1;sprop-parameter-sets=Z0IA...,aM4..."). The values are
// outside text: anything that does not decode is left out.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "codec/nal.h"

namespace tavrel::codec {

// The value of one "key=value" parameter (keys compared without case), or
// nullopt. A line may carry the payload type in front ("96 key=value").
std::optional<std::string_view> FmtpParameter(std::string_view fmtp, std::string_view key);

// SPS and PPS units from "sprop-parameter-sets" (base64, comma-separated),
// in their order; units that are not valid base64 or are empty are skipped.
std::vector<base::Bytes> H264SpropParameterSets(std::string_view fmtp);

// VPS, SPS and PPS, each length-prefixed, when "sprop-vps", "sprop-sps" and
// "sprop-pps" are all present and decode; an empty buffer otherwise.
base::Bytes H265SpropParameterSets(std::string_view fmtp);

}  // namespace tavrel::codec
