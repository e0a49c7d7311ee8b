// Owners of libturbojpeg handles and buffers (inside the package only).
#pragma once

#include <turbojpeg.h>

#include <memory>

namespace tavrel::img {

struct TjCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
using Tj = std::unique_ptr<void, TjCloser>;

// An output buffer the encoder allocated, freed with tjFree.
struct TjBuffer {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  TjBuffer() = default;
  TjBuffer(const TjBuffer&) = delete;
  TjBuffer& operator=(const TjBuffer&) = delete;
  ~TjBuffer() { tjFree(data); }
};

}  // namespace tavrel::img
