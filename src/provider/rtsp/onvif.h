// The ONVIF calls the hub makes to a camera: SOAP 1.2 over HTTP (libcurl)
// with a WS-Security UsernameToken digest, and the device and media service
// requests for device information, profiles and stream URIs.
//
// Replies are outside bytes: bodies are read up to kMaxOnvifReply, parsed
// with pugixml (no DTD, no entities beyond the XML ones). Only http:// is
// spoken and redirects are not followed. Errors begin "onvif: "; a refusal
// of the credentials is the sentinel kErrOnvifAuth. Safe from any thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tavrel::provider::rtsp {

inline constexpr Sentinel kErrOnvifAuth{"onvif: not authorized"};
inline constexpr size_t kMaxOnvifReply = 1 << 20;
inline constexpr std::chrono::milliseconds kOnvifCallTimeout{3000};

// Bounds of a network operation: its deadline and the caller's cancellation.
using base::Deadline;

struct OnvifDevice {
  std::string manufacturer, model;
  std::vector<std::string> uris;  // RTSP stream URIs, at most two, in profile order
};

// One SOAP call; user and password empty means no security header.
std::string OnvifCall(const Deadline& d, const std::string& service_url, const std::string& user,
                      const std::string& password, const std::string& body);

// Device information and the stream URIs of the first two profiles.
OnvifDevice GetOnvifDevice(const Deadline& d, const std::string& device_url, const std::string& user,
                           const std::string& password);

// The media service URL of a device (GetCapabilities), always on the
// device URL's host.
std::string OnvifMediaUrl(const Deadline& d, const std::string& device_url, const std::string& user,
                          const std::string& password);
// The media profile tokens, at most 8 (GetProfiles).
std::vector<std::string> OnvifProfileTokens(const Deadline& d, const std::string& media_url, const std::string& user,
                                            const std::string& password);
// The RTSP stream URI of one profile (GetStreamUri); empty when none given.
std::string OnvifStreamUri(const Deadline& d, const std::string& media_url, const std::string& user,
                           const std::string& password, const std::string& token);

// The WS-Security PasswordDigest: base64(SHA-1(nonce + created + password)).
std::string PasswordDigest(const std::string& nonce, const std::string& created, const std::string& password);

}  // namespace tavrel::provider::rtsp
