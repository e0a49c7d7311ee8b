// Fuzz entry point: the look store's record and models decoders over
// untrusted bytes (what a damaged or planted look.db row or look.models
// holds once opened), each input through both, and the writers' round trip
// of whatever they accept; the track writer must take every track the
// reader does; the one-pass scan of packed records must agree with the
// strict reader bit for bit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "vision/xcam/look_record.h"
#include "vision/xcam/models_file.h"
#include "vision/xcam/track_bits_testing.h"

using namespace tavrel::xcam;

namespace {

void Record(std::string_view text) {
  // The one-pass scan reads what it takes as the strict reader does; a
  // leading space leaves the text to that reader.
  if (std::optional<Track> scanned = ScanPackedTrack(text)) {
    if (TrackBits(*scanned) != TrackBits(UnpackTrack(" " + std::string(text)))) __builtin_trap();
  }
  Track t;
  try {
    t = UnpackTrack(text);
  } catch (const tavrel::Error&) {
    return;
  }
  // What the reader takes the writer writes (an escaping error stops the
  // run), and quantising what was dequantised gives the same bytes again.
  std::string once = PackTrack(std::move(t));
  if (PackTrack(UnpackTrack(once)) != once) __builtin_trap();
}

void Models(std::string_view text) {
  try {
    std::string once = WriteSaved(ReadSaved(text));
    if (WriteSaved(ReadSaved(once)) != once) __builtin_trap();
  } catch (const tavrel::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The graph reader logs each link it drops.
  static const bool quiet = (tavrel::log::SetSink([](std::string_view) {}), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Record(text);
  Models(text);
  return 0;
}
