// BMP: the one 24-bit layout the module reads and writes.
#pragma once

#include "function.hpp"

namespace simg {

// The module function _writeBmp, bound in the namespace by the execution step.
extern const FunctionSpec kWriteBmpSpec;

// Decodes a BMP stream positioned at its "BM" signature into the eight-item
// decoder result (width, height, pixels, 3, None, None, header values, None).
PyObject* loadBmp(PyObject* stream);

}  // namespace simg
