// The checks every sample picture passes before anything decodes it, from
// an upload, a camera or a sample check: the format sniffed from the first
// bytes (JPEG or PNG; HEIC refused with its own message), then the
// picture's header alone (no pixel buffer exists before its size is known
// to be sane). Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "httpserver/response.h"

namespace tavrel::worker {

// face, body, skeleton or gait.
bool IsSampleType(std::string_view type);

enum class Sniffed { kJpeg, kPng, kHeic, kOther };

// JPEG FF D8 FF, the PNG signature, or an ISO media file ("ftyp" at offset
// 4), the container of HEIC pictures; from the first bytes only.
Sniffed Sniff(std::span<const uint8_t> bytes);

// The PNG signature leads the bytes.
bool IsPng(std::span<const uint8_t> bytes);

// Reads only the JPEG or PNG header: an unreadable one, or a side below 1,
// answers 422 invalid_request "the image cannot be read"; a side above
// kMaxSampleSide or more than kMaxSamplePixels in all 422 image_too_large
// "the image has too many pixels". False after answering.
bool PictureSizeOK(httpserver::ResponseWriter& w, std::span<const uint8_t> bytes);

// True when the picture may become a sample; else false after answering
// 415 unsupported_media_type (HEIC, or neither JPEG nor PNG) or one of
// PictureSizeOK's answers.
bool CheckSamplePicture(httpserver::ResponseWriter& w, std::span<const uint8_t> bytes);

}  // namespace tavrel::worker
