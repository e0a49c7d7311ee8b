// ASCII text helpers for protocol fields (HTTP, RTSP, SDP, SSDP, XML text,
// key files): whitespace trimming and case folding. They never look at
// bytes above 127, so UTF-8 passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::base {

// `s` without leading and trailing ASCII whitespace (space, tab, CR, LF,
// vertical tab, form feed); empty when nothing else is left.
std::string_view Trim(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

// `s` with ASCII upper-case letters turned to lower case.
std::string Lower(std::string_view s);
// `s` with ASCII lower-case letters turned to upper case.
std::string Upper(std::string_view s);

// `s` as a URL query component: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") written as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

}  // namespace tavrel::base
