// The fixed block scramble every TUTK datagram is sent in, and the one-block
// XXTEA decryption some legacy logins use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::tutk {

// Scrambles src into the first src.size() bytes of dst, which must hold
// them (in place when both are the same buffer). Returns that part of dst.
std::span<uint8_t> TransCodePartial(std::span<uint8_t> dst, std::span<const uint8_t> src);
// Undoes TransCodePartial, with the same buffer rules.
std::span<uint8_t> ReverseTransCodePartial(std::span<uint8_t> dst, std::span<const uint8_t> src);

// The same into a new buffer of src's length.
std::vector<uint8_t> Scrambled(std::span<const uint8_t> src);
std::vector<uint8_t> Descrambled(std::span<const uint8_t> src);

// XXTEA decryption of one 16-byte block of src with the first 16 bytes of
// key, into dst's first 16 bytes (dst may be src). Throws tavrel::Error
// "tutk: ..." when any of them holds fewer than 16 bytes.
void XXTEADecrypt(std::span<uint8_t> dst, std::span<const uint8_t> src, std::span<const uint8_t> key);

}  // namespace tavrel::tutk
