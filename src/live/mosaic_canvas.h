// The mosaic's canvas: one NV12 picture that cells are drawn into and the
// encoder takes as raw input (the Y plane, then the interleaved UV plane,
// both with a row stride of the width).
//
// Rectangles have even x, y, w and h and lie inside the canvas, as a plan
// gives them. Not thread-safe: its mosaic's lock covers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::live {

class Nv12 {
 public:
  // A w x h canvas (both even), every byte 0.
  Nv12(int w, int h);

  int w() const { return w_; }
  int h() const { return h_; }
  // W x H x 3 / 2.
  size_t Size() const { return bytes_.size(); }
  std::span<const uint8_t> Y() const { return {bytes_.data(), static_cast<size_t>(w_) * h_}; }
  std::span<const uint8_t> UV() const { return std::span<const uint8_t>(bytes_).subspan(Y().size()); }
  // Both planes in a row, as the encoder takes them.
  std::span<const uint8_t> Bytes() const { return bytes_; }

  // Paints the rectangle with one luma and one chroma byte (Cb and Cr alike).
  void Fill(int x, int y, int w, int h, uint8_t luma, uint8_t chroma);
  // Copies the middle of a pw x ph picture into the rectangle. False,
  // drawing nothing, when the picture is smaller than the rectangle or a
  // plane is short of pw x ph (luma) or pw x ph / 2 (chroma) bytes.
  bool Blit(int x, int y, int w, int h, int pw, int ph, std::span<const uint8_t> py, std::span<const uint8_t> puv);

 private:
  uint8_t* Luma() { return bytes_.data(); }
  uint8_t* Chroma() { return bytes_.data() + static_cast<size_t>(w_) * h_; }

  int w_, h_;
  std::vector<uint8_t> bytes_;
};

}  // namespace tavrel::live
