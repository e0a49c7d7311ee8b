// Sealed push pictures: the thumbnail carried in a push, sealed for each
// device under its notify key, and the full picture, sealed once per run
// under a fresh picture key and uploaded to the cloud beside the push.
//
// For the phone app, which opens what the hub seals here (AES-256-GCM,
// 12-byte nonces from the secure random source, 16-byte tags, base64 is
// URL-safe without padding):
//
//   picture key  "1." key-id "." b64(nonce ‖ GCM(notify key, picture key) ‖ tag)
//                additional data: kPicKeyLabel ‖ event id ‖ "\n" ‖ device id
//   picture      nonce ‖ GCM(picture key, JPEG) ‖ tag
//                additional data: kPictureLabel ‖ picture key id
//   thumbnail    "1." KeyID(notify key) "." b64(nonce) "." b64(GCM(notify key, JPEG) ‖ tag)
//                additional data: kThumbLabel ‖ event id ‖ "\n" ‖ device id
//   KeyID        b64(first 8 bytes of SHA-256(kKeyIdLabel ‖ notify key))
//
// The labels below are those additional-data prefixes, byte for byte; the
// app must use the same. Never change them: sealed pushes depend on them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::actions {

inline constexpr std::string_view kPicKeyLabel = "tavrel-pkey-1\n";
inline constexpr std::string_view kPictureLabel = "tavrel-picture-v1\n";
inline constexpr std::string_view kThumbLabel = "tavrel-thumb-v1\n";
inline constexpr std::string_view kKeyIdLabel = "tavrel-notify-key-v1\n";
static_assert(kPicKeyLabel.size() == 14 && kPictureLabel.size() == 18 && kThumbLabel.size() == 16 &&
              kKeyIdLabel.size() == 21);

// A sealed picture is at most 1.5 MiB: the JPEG at most that less nonce and tag.
inline constexpr size_t kMaxPictureBytes = 1'572'864 - 28;
inline constexpr size_t kMaxThumbBytes = 2'484;
// Pictures with a longer side or more pixels are refused before decoding.
inline constexpr int kMaxPictureSide = 16'384;
inline constexpr int64_t kMaxPicturePixels = 64'000'000;

inline constexpr Sentinel kErrBadKeyLength{"actions: bad key length"};
inline constexpr Sentinel kErrNotifyKey{"actions: a notify key is 32 bytes"};
inline constexpr Sentinel kErrNoThumb{"actions: the picture does not fit a thumbnail"};
inline constexpr Sentinel kErrNoFit{"actions: the picture does not fit"};
inline constexpr Sentinel kErrBadPicture{"actions: the picture cannot be read"};

// The key of one run's sealed picture.
struct PicKey {
  std::string id;  // 16 random bytes, base64: 22 characters
  base::Bytes key;  // 32 random bytes
};

PicKey NewPicKey();
// Throws kErrBadKeyLength unless both keys are 32 bytes.
std::string SealPicKey(std::span<const uint8_t> notify_key, const PicKey& pic, std::string_view event_id,
                       std::string_view device_id);
base::Bytes SealPicture(const PicKey& pic, std::span<const uint8_t> jpeg);
std::string KeyID(std::span<const uint8_t> notify_key);
// Throws kErrNotifyKey unless the key is 32 bytes.
std::string SealThumb(std::span<const uint8_t> notify_key, std::span<const uint8_t> jpeg, std::string_view event_id,
                      std::string_view device_id);

// A decoded picture: 8-bit RGB rows, no padding.
struct Image {
  int width = 0;
  int height = 0;
  base::Bytes rgb;
};

// Throws kErrBadPicture for what is not a JPEG, or one over the size limits
// (read from its header before anything is decoded).
Image DecodeJpeg(std::span<const uint8_t> jpeg);
base::Bytes EncodeJpeg(const Image& image, int quality);
// A box-filter downscale to a longest side of at most `side`, at most
// about 4 × 4 samples per pixel; never enlarges. An empty image gives 1 × 1.
Image Scale(const Image& image, int side);

// A thumbnail of at most kMaxThumbBytes (longest side 96, 80, 64 or 48,
// quality 55, 40, 28 or 18, the first that fits); throws kErrBadPicture
// or kErrNoThumb.
base::Bytes MakeThumb(std::span<const uint8_t> jpeg);
// The JPEG itself when within kMaxPictureBytes, else re-encoded (longest
// side 1920, 1280, 960, quality 70, 55, 40); throws kErrBadPicture or kErrNoFit.
base::Bytes FitPicture(std::span<const uint8_t> jpeg);

}  // namespace tavrel::actions
