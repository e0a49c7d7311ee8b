// From a camera's access units (Annex B) to what the recording files hold:
// length-prefixed samples and the track's decoder configuration record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec/nal.h"
#include "recording/mp4_writer.h"

namespace tavrel::recording {

// The access unit's NAL units, each behind its 4-byte big-endian length.
base::Bytes ToAVCC(codec::ByteView annexb);

struct ParamSets {
  codec::ByteView vps, sps, pps;  // empty when missing; views into the data
};
// The last VPS, SPS and PPS of an Annex B access unit (codec "H265" or "H264").
ParamSets FindParamSets(std::string_view codec, codec::ByteView annexb);

// The track a keyframe starts: codec, picture size and configuration record;
// nothing when a parameter set is missing or does not decode. Never throws.
std::optional<TrackInfo> TrackOf(std::string_view codec, codec::ByteView keyframe);

// The HEVC decoder configuration record; throws kErrShortSps.
base::Bytes HvcC(codec::ByteView vps, codec::ByteView sps, codec::ByteView pps);

}  // namespace tavrel::recording
