// Session descriptions (RFC 8866) as WebRTC offers and answers carry them
// (RFC 8829): a list of session-level lines and attributes followed by one
// section per m-line. Lines are kept as written so an answer can be written
// from a parsed model without losing what this transport does not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel::webrtc {

inline constexpr tavrel::Sentinel kSdpTooLarge{"tavrel: offer too large"};
inline constexpr tavrel::Sentinel kSdpInvalid{"tavrel: offer is not valid SDP"};
inline constexpr tavrel::Sentinel kSdpMediaCount{"tavrel: offer must have between 1 and 33 m-lines"};

inline constexpr size_t kMaxOfferSize = 262'144;
inline constexpr size_t kMaxOfferMedia = 33;

// "a=name:value" or the flag "a=name" (value empty, has_value false).
struct SdpAttribute {
  std::string name;
  std::string value;
  bool has_value = false;
};

// Attributes in written order, with look-ups by name.
struct SdpAttributes {
  std::vector<SdpAttribute> list;

  // The value of the first attribute of that name.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> All(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value = {});
  void AddFlag(std::string name);
};

struct SdpMedia {
  std::string kind;  // "audio", "video", "application", ...
  uint16_t port = 0;
  std::string proto;  // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP", ...
  std::vector<std::string> formats;
  // Non-attribute lines of the section other than m= ("c=", "b=", ...).
  std::vector<std::string> lines;
  SdpAttributes attributes;

  std::string Mid() const;
  // Port 0 declines the m-line, unless a=bundle-only marks it as offered
  // only inside the BUNDLE group (RFC 8843 §6, §7.3): such an m-line is
  // live and shares the group's transport.
  bool Rejected() const { return port == 0 && !attributes.Has("bundle-only"); }
};

struct SdpSession {
  // Session-level lines other than attributes, in order ("v=0", "o=...").
  std::vector<std::string> lines;
  SdpAttributes attributes;
  std::vector<SdpMedia> media;

  // Parses any session description; throws Error(kSdpInvalid) on text
  // that is not one.
  static SdpSession Parse(std::string_view text);
  // CRLF-terminated text.
  std::string Write() const;
  // The mids of the first "a=group:BUNDLE", the tagged one first; empty
  // when nothing is bundled.
  std::vector<std::string> BundleMids() const;
};

// A viewer's offer: at most 256 KiB and between 1 and 33 m-lines. Throws
// Error with kSdpTooLarge, kSdpInvalid or kSdpMediaCount.
SdpSession ParseOffer(std::string_view text);

}  // namespace tavrel::webrtc
