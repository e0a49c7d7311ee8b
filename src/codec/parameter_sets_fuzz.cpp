// Feeds arbitrary bytes to every parser of parameter sets and Annex B.
#include <cstddef>
#include <cstdint>

#include "codec/parameter_sets.h"
#include "codec/sprop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::codec;
  const ByteView in(data, size);
  (void)AccessUnitPictureSize(Codec::kH264, in);
  (void)AccessUnitPictureSize(Codec::kH265, in);
  (void)ParseH264Sps(in);
  (void)ParseH264Pps(in);
  (void)ParseH265Vps(in);
  (void)ParseH265Sps(in);
  (void)ParseH265Pps(in);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)H264SpropParameterSets(text);
  (void)H265SpropParameterSets(text);
  return 0;
}
