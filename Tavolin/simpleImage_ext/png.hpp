// PNG: chunk framing (png.cpp), the decoder (png_read.cpp) and the writers
// (png_write.cpp).
#pragma once

#include "function.hpp"

namespace simg {

// Module functions, bound in the namespace by the execution step.
extern const FunctionSpec kReadChunkSpec;
extern const FunctionSpec kMakeChunkSpec;
extern const FunctionSpec kWritePngSpec;
extern const FunctionSpec kSplitIdatPayloadSpec;
extern const FunctionSpec kWritePngWithChunksSpec;

// Decodes a PNG stream positioned at its signature into the eight-item decoder
// result (width, height, pixels, channels, alpha, chunk records, None, filter types).
PyObject* loadPng(PyObject* stream);

}  // namespace simg
