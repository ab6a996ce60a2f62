// SimpleImage's methods kept in files of their own, which image.cpp installs
// on the class: open and _streamToImage (image_open.cpp), _getPixel and
// _putPixel (image_pixels.cpp); and what those files share with image.cpp.
#pragma once

#include "function.hpp"
#include "image.hpp"

namespace simg {

inline SimpleImageObject* asImage(PyObject* self) { return reinterpret_cast<SimpleImageObject*>(self); }

// A method's one argument.
struct OneArg {
    PyObject* value;
    explicit OneArg(PyObject* const* a) : value(a[0]) {}
};

extern const FunctionSpec kStreamToImageSpec;
extern const FunctionSpec kOpenSpec;
extern const FunctionSpec kGetPixelSpec;
extern const FunctionSpec kPutPixelSpec;

}  // namespace simg
