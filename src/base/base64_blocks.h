// Standard base64 decoded 32 characters at a time with AVX2, for the long
// texts the hub opens by the thousand (sealed values and the embeddings
// inside them). The scalar decoder does the rest of each text, so the
// result and the refusals are exactly its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::base {

// Decodes whole blocks of 32 characters from in (n characters in all) into
// out, which has room for the whole text's bytes, while at least 48
// characters are left: the last store writes 8 bytes past its block, into
// room the rest of the text still fills. Returns the characters done (a
// multiple of 32; 0 when the CPU has no AVX2) and sets bad when one of them
// is outside the standard alphabet. out then holds anything.
size_t DecodeBase64Blocks(const uint8_t* in, size_t n, uint8_t* out, bool& bad);

}  // namespace tavrel::base
