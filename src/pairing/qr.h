// The pairing link as a QR code drawn with block characters in a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::pairing {

// The QR code of text (error correction M) with a 2-module quiet zone, two
// module rows per line drawn with half blocks, each line ending in "\n".
// With colour, dark modules are inked and each line is wrapped in
// black-on-white escapes; without it the sense is inverted for terminals
// that draw light characters on a dark background. Throws tavrel::Error when
// the text cannot be encoded (too long, or holding a NUL byte).
std::string RenderQR(std::string_view text, bool colour);

}  // namespace tavrel::pairing
