// Float32 tensors as models take and give them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavrel::vision::runtime {

// A tensor that owns its data: row-major floats of the given shape.
struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> data;

  // The product of shape (1 for rank 0).
  int64_t Elements() const;
};

// A borrowed tensor, for inputs: the caller keeps shape and data alive for
// the call.
struct TensorRef {
  std::span<const int64_t> shape;
  std::span<const float> data;

  TensorRef(std::span<const int64_t> s, std::span<const float> d) : shape(s), data(d) {}
  TensorRef(const Tensor& t) : shape(t.shape), data(t.data) {}  // NOLINT: implicit on purpose
};

// A model input or output as the model declares it. A free dimension reads
// as 0 or below (-1 from ONNX Runtime).
struct TensorInfo {
  std::string name;
  std::vector<int64_t> shape;
  bool is_float = false;  // element type float32
};

// "[1 3 224 224]".
std::string FormatShape(std::span<const int64_t> shape);

}  // namespace tavrel::vision::runtime
