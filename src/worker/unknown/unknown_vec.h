// The stored form of an unknown face's embedding: each 32-bit float as its
// four IEEE-754 bytes, little-endian, in standard base64 without padding.
// The text is sealed before it is stored (unknown_clusters.h); this is only
// the layer under the seal. Pure; any thread; never throws.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::worker {

std::string EncodeVec(std::span<const float> vec);
// Nothing when the text is not unpadded base64, or its bytes are none or
// not a whole number of floats.
std::optional<std::vector<float>> DecodeVec(std::string_view text);
// DecodeVec's floats into out, decoded straight into its room; false, out
// then empty, where DecodeVec gives nothing.
bool DecodeVecInto(std::string_view text, std::vector<float>& out);

}  // namespace tavrel::worker
