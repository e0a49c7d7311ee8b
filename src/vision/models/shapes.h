// Shape and element-type inference for the operators the float16 converter
// supports (Add, PRelu, BatchNormalization, Gemm, Conv, MaxPool, Shape,
// Concat, Gather, Reshape, Constant, Unsqueeze). Anything else, or a form of
// these outside the rules, is refused: nothing is guessed.
#pragma once

#include "vision/models/onnx.h"

namespace tavrel::vision::models {

// Fills g.types, g.consts and g.vi (one value info per node output that is
// not a graph output, in node order). Nodes must follow their producers.
// Throws "fp16: <op> <name>: <rule error>".
void InferShapes(Graph& g);

// The numpy-style broadcast of two known types; throws for two different
// symbols at one place.
TensorType Broadcast(const TensorType& a, const TensorType& b);

}  // namespace tavrel::vision::models
