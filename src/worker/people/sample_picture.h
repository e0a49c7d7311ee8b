// What the sample routes check of a picture from the phone before anything
// decodes it: its format from the first bytes, and its size from the header
// alone, so no pixel buffer exists before the size is known good. Shared by
// the upload and the sample check. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "httpserver/response.h"

namespace tavrel::worker {

enum class Sniffed { kJpeg, kPng, kHeic, kOther };

// JPEG FF D8 FF, the PNG signature, or an ISO media file ("ftyp" at offset
// 4), the container of HEIC pictures; from the first bytes only.
Sniffed Sniff(std::string_view bytes);
bool IsPng(std::span<const uint8_t> bytes);

// Reads only the JPEG or PNG header: an unreadable one, or a side below 1,
// answers 422 invalid_request "the image cannot be read"; a side above
// kMaxSampleSide or more than kMaxSamplePixels in all 422 image_too_large
// "the image has too many pixels". False after answering.
bool PictureSizeOK(httpserver::ResponseWriter& w, std::span<const uint8_t> bytes);

}  // namespace tavrel::worker
