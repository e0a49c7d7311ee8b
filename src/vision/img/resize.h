// Resizing into a picture the caller keeps, so that a caller resizing every
// frame allocates nothing once its picture's buffer has grown to size.
#pragma once

#include <cstdint>

#include "vision/img/rgb.h"

namespace tavrel::img {

// dst becomes src.Resize(w, h): the same size and the same bytes. dst's
// buffer is reused when its capacity suffices, else grown once; dst may be
// src (then a new buffer is made). Like every picture, one dst is written by
// one thread at a time.
void ResizeInto(const RGB& src, int64_t w, int64_t h, RGB& dst);

// Row y of src.Resize(w, src.h() / 3) for a picture exactly 3 w wide, when
// src.h() is three times the height: the rows 3 y to 3 y + 2 of packed RGB
// from top on, stride bytes apart, into out (3 w bytes), each 3 x 3 box's
// channel sum divided and truncated as the box path does. sums holds
// ThirdsSums(w) values, kept by the caller from row to row.
size_t ThirdsSums(int64_t w);
void ThirdsRow(const uint8_t* top, size_t stride, int64_t w, uint16_t* sums, uint8_t* out);

}  // namespace tavrel::img
