// The pairing picture's pieces: the link, its QR modules and the address
// shown beside the code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::host {

// "tavrel://pair?v=1&id=<id>&h=<host_port>&c=<code>", values as they came.
std::string PairingLink(std::string_view worker_id, std::string_view host_port, std::string_view code);

// The QR symbol of text (error correction M), one string per module row,
// '1' dark and '0' light, without a quiet zone. Throws tavrel::Error when
// the text cannot be encoded.
std::vector<std::string> QrModules(std::string_view text);

// The address of host_port for display: the part before the last ':' (a
// ':' at the very start does not count), "[" and "]" stripped from its ends;
// host_port itself when it holds no such ':'.
std::string DisplayAddress(std::string_view host_port);

}  // namespace tavrel::host
