#include "vision/runtime/tensor.h"

#include <fmt/format.h>

namespace tavrel::vision::runtime {

int64_t Tensor::Elements() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

std::string FormatShape(std::span<const int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, " ")); }

}  // namespace tavrel::vision::runtime
