// Conversion of a float32 ONNX model to half precision, byte for byte
// deterministic: the same input always gives the same output, which the
// model fetcher checks against a pinned size and SHA-256.
//
// The converted model keeps a float32 interface (Cast nodes at its inputs
// and outputs); weights, constants and intermediate tensors become float16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vision/models/onnx.h"

namespace tavrel::vision::models {

// The converted model's bytes. Pure: reads and writes no files, keeps no
// state. Throws tavrel::Error with "fp16: ..." texts.
std::string ConvertFP16(std::string_view model);

// The rewrite of a parsed, shape-inferred graph, in place.
void Convert(Graph& g);

// A Cast node with the given names and target element type.
Node CastNode(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
              const std::string& name, int64_t to);

// Converts a float32 TensorProto's raw_data in place.
void TensorToFP16(Msg& tensor);

// Values brought into the range the conversion keeps.
float ClampFP16(float x);
// IEEE 754 binary16 bits, round to nearest, ties to even.
uint16_t Float32ToFloat16(float x);

}  // namespace tavrel::vision::models
