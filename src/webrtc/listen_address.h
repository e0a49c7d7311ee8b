// The media listen address the worker passes to the engine (":8555" by
// default): its port is the media port.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrel::webrtc {

// The port of "host:port", "[v6]:port" or ":port"; 0 for an empty address,
// one without a port, or a port that is not a decimal number up to 65535.
// Without a port the engine uses one free port picked at start.
uint16_t ListenPort(std::string_view listen);

}  // namespace tavrel::webrtc
