// Feeds arbitrary bytes to every parser of parameter sets and Annex B.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/parameter_sets.h"
#include "codec/repeated_headers.h"
#include "codec/sprop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::codec;
  const ByteView in(data, size);
  for (Codec codec : {Codec::kH264, Codec::kH265}) {
    (void)AccessUnitPictureSize(codec, in);
    (void)IsRandomAccess(codec, in);
    (void)IsNonReference(codec, in);
    (void)HasRecoveryPoint(codec, in);
    // Dropping repeats only ever shortens, and leaves none to drop.
    tavrel::base::Bytes once;
    const size_t dropped = AppendWithoutRepeatedHeaders(codec, in, once);
    if (once.size() > size || (dropped == 0) != (once.size() == size)) std::abort();
    tavrel::base::Bytes twice;
    if (AppendWithoutRepeatedHeaders(codec, once, twice) != 0 || twice != once) std::abort();
  }
  for (size_t from = 0; from <= size && from < 8; ++from) (void)FindStart(in, from);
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
