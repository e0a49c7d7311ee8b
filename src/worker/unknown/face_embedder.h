// faceEmbedder: the worker's one way to turn a face picture into an
// embedding, for the unknown-face clustering and whoever else embeds crops.
//
// The embedding is biometric data: callers never log it. The function may
// run on any task; it borrows the vision set-up, which outlives the tasks
// that call it (the worker joins them before recognition closes).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tavrel::analysis {
class Vision;
}

namespace tavrel::worker {

// Picture bytes to an embedding; throws when none can be made.
using FaceEmbed = std::function<std::vector<float>(std::span<const uint8_t> picture)>;
// The configuration's hook (Config::face_embed).
using FaceEmbedHook = std::function<std::vector<float>(const std::vector<uint8_t>& crop)>;

// The hook when set; else, with a loaded face analyzer, a function that
// decodes the picture (a JPEG or PNG of at most 4096 pixels a side), takes
// it as an aligned face and answers the plain vector of EmbedAligned,
// throwing the decode or embedding failure; else none.
FaceEmbed FaceEmbedder(const FaceEmbedHook& hook, analysis::Vision* vision);

// The similarity at which a face joins a cluster: the analyzer's match
// level when no hook is set and that level is above 0, else 0.45.
float JoinThreshold(const FaceEmbedHook& hook, analysis::Vision* vision);

}  // namespace tavrel::worker
