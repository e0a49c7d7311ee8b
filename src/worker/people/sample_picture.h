// The checks every sample picture passes before the gallery sees it, from
// an upload or a camera: the format sniffed from the first bytes (JPEG or
// PNG; HEIC refused with its own message), then the picture's header alone
// (no pixel buffer exists before its size is known to be sane).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "httpserver/response.h"

namespace tavrel::worker {

// face, body, skeleton or gait.
bool IsSampleType(std::string_view type);

// The PNG signature leads the bytes.
bool IsPng(std::span<const uint8_t> b);

// True when the picture may become a sample; else false after answering
// 415 unsupported_media_type (HEIC, or neither JPEG nor PNG), 422
// invalid_request "the image cannot be read" or 422 image_too_large.
bool CheckSamplePicture(httpserver::ResponseWriter& w, std::span<const uint8_t> bytes);

}  // namespace tavrel::worker
