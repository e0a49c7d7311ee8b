// Small text helpers of the RTSP/ONVIF provider.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::provider::rtsp {

std::string Lower(std::string_view s);  // ASCII only
std::string_view Trim(std::string_view s);  // spaces, tabs, CR, LF
bool IEquals(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool IContains(std::string_view haystack, std::string_view needle);
// Drops characters below 32 and 127, trims, keeps at most 64 code points.
std::string Clip(std::string_view s);
// "host:port", the host in brackets when it holds a ':' (IPv6).
std::string JoinHostPort(std::string_view host, int port);

}  // namespace tavrel::provider::rtsp
