// Lane shuffles of GCC vector types (vector_size) in one spelling that GCC
// and clang both compile: GCC's __builtin_shuffle takes the lanes as a mask
// vector, clang's __builtin_shufflevector as constant arguments. Lanes count
// over a then b, as both builtins do; Mask is the integer vector type of the
// lanes for GCC.
#pragma once

#if defined(__clang__)
#define TAVREL_SHUFFLE(Mask, a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define TAVREL_SHUFFLE(Mask, a, b, ...) __builtin_shuffle(a, b, Mask{__VA_ARGS__})
#endif
