// Cosine similarity of two embeddings. Pure.
#pragma once

#include <span>

namespace tavrel::vision::face {

// 0 when the lengths differ, a is empty or either norm is 0; sums in 64 bits.
float Cosine(std::span<const float> a, std::span<const float> b);

}  // namespace tavrel::vision::face
