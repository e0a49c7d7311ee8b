// The MISS client's fixed conditions. Callers test them with
// tavrel::Error::Is, also when wrapped.
#pragma once

#include "base/error.h"

namespace tavrel::provider::mihome::miss {

// The camera did not accept the login (": <its reply>" or ": <the transport
// error>" follows); the transport is closed.
inline constexpr Sentinel kErrAuth{"miss: auth"};
// The reply task ended: the connection failed, was closed, or sent a
// malformed short command record.
inline constexpr Sentinel kErrSessionClosed{"miss: camera session closed"};
inline constexpr Sentinel kErrHeaderTooSmall{"miss: packet header too small"};
inline constexpr Sentinel kErrSpeakerRefused{"miss: the camera refused to open its speaker"};
inline constexpr Sentinel kErrPcmSpeaker{"miss: this camera's speaker takes 16-bit PCM, send pcma"};
// The dial's stop token fired: the stream gave the camera up meanwhile.
inline constexpr Sentinel kErrDialStopped{"miss: dial stopped"};
// An Exchange whose stop token fired before the reply.
inline constexpr Sentinel kErrStopped{"miss: stopped"};

}  // namespace tavrel::provider::mihome::miss
