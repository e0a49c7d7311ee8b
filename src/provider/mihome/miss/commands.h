// MISS commands: their ids, the bodies the hub sends, and the reading of the
// camera's replies. Replies are decrypted outside input without any
// authentication: every reader here bounds what it reads and never throws
// on camera bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::provider::mihome::miss {

// Transport command ids.
inline constexpr uint32_t kLogin = 256;
inline constexpr uint32_t kEncrypted = 4097;               // 0x1001
inline constexpr uint32_t kEncryptedSwapped = 0x01100000;  // the same in the other byte order

// MISS command ids, inside an encrypted command.
inline constexpr uint32_t kStartMedia = 258;
inline constexpr uint32_t kStopMedia = 259;
inline constexpr uint32_t kStartSpeaker = 262;
inline constexpr uint32_t kSpeakerReply = 263;
inline constexpr uint32_t kStopSpeaker = 264;
inline constexpr uint32_t kMotorStep = 274;
inline constexpr uint32_t kMotorReply = 275;
inline constexpr uint32_t kRaw = 0x7FFFFFFF;

// Raw ICAM commands of the models that start media that way.
inline constexpr uint32_t kRawQuality = 0xFF07D5;
inline constexpr uint32_t kRawStart = 0xFF07D8;
// An ICAM record's length is 8 bits: at most this much data after its header.
inline constexpr size_t kMaxIcamData = 232;

// Reply bodies longer than this are not parsed as JSON.
inline constexpr size_t kMaxReplyJson = 4096;

struct Reply {
  uint32_t cmd = 0;
  std::vector<uint8_t> body;
  int64_t at_ms = 0;  // receive time
  // "0x<id in hex> <body, first 200 bytes, quoted and escaped>" for logs.
  std::string String() const;
};

// A camera's bytes for logs and errors: the first 200, double-quoted, with
// quotes, backslashes and non-printable bytes escaped.
std::string ShownBody(std::span<const uint8_t> body);

// The login body: {"public_key":"<hex>","sign":"<sign>","uuid":"","support_encrypt":0}.
std::string LoginBody(std::string_view client_public, std::string_view sign);

// The JSON body of the start-media command for a model, or nullopt for the
// models started with raw commands.
std::optional<std::string> StartMediaBody(std::string_view model, std::string_view channel, std::string_view subtype,
                                          std::string_view audio);

// The MISS body of a raw command: the ICAM record as lower-case hex. Throws
// tavrel::Error when the data is over kMaxIcamData bytes.
std::string IcamCommand(uint32_t raw, std::span<const uint8_t> data);

// The plaintext of a MISS command: its id big-endian, then the body.
std::vector<uint8_t> MissPlaintext(uint32_t id, std::span<const uint8_t> body);

// A command record from the camera as a reply: encrypted ones (kEncrypted
// or kEncryptedSwapped) decrypted with the key and split into MISS id and
// body, others as they came. nullopt for an encrypted body under 12 bytes or
// a plaintext under 4.
std::optional<Reply> DecodeReply(uint32_t transport_id, std::span<const uint8_t> body, std::span<const uint8_t> key,
                                 int64_t now_ms);

struct SpeakerVerdict {
  bool accepted = false;
  bool decided = false;  // the body says so clearly
};
SpeakerVerdict SpeakerAccepted(std::span<const uint8_t> body);

struct MotorReply {
  int64_t ret = 0;
  bool has_position = false;
  double angle = 0, elevation = 0;
};
// The motor reply {"ret":..,"angle":..,"elevation":..} with trailing NULs;
// anything undecodable gives the zero value.
MotorReply ParseMotorReply(std::span<const uint8_t> body);

}  // namespace tavrel::provider::mihome::miss
