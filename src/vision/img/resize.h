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

}  // namespace tavrel::img
