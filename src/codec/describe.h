// Codec descriptions built from a stream's own parameter sets: the SDP format
// line ("a=fmtp:" parameters) that a camera sending bare H.264 or H.265
// access units would have put in its SDP. The counterpart of codec/sprop.h,
// which reads these lines back into parameter sets.
//
// Inputs are outside bytes (camera frames): nothing here throws or reads past
// its input; an access unit without the needed units gives nullopt.
#pragma once

#include <optional>
#include <string>

#include "codec/nal.h"

namespace tavrel::codec {

// "packetization-mode=1;profile-level-id=640028;sprop-parameter-sets=<SPS>,<PPS>"
// (RFC 6184 §8.1) from the first SPS and PPS of a length-prefixed access
// unit; nullopt when either is missing or the SPS is shorter than its
// header and three profile bytes.
std::optional<std::string> H264FmtpFromAccessUnit(ByteView au);

// "sprop-vps=<VPS>;sprop-sps=<SPS>;sprop-pps=<PPS>" (RFC 7798 §7.1) from the
// first VPS, SPS and PPS of a length-prefixed access unit; nullopt when any
// of the three is missing.
std::optional<std::string> H265FmtpFromAccessUnit(ByteView au);

}  // namespace tavrel::codec
