// SimpleImage: the image record, its attributes, pixel access and duplication.
#pragma once

#include "py.hpp"

namespace simg {

struct SimpleImageObject {
    PyObject_HEAD std::int32_t width;
    std::int32_t height;
    PyObject* pixels;      // bytearray or None
    PyObject* alpha;       // any object; None or a bytearray when constructed
    PyObject* pngChunks;   // any object; None or a list when constructed
    PyObject* pngFilters;  // any object; None or a bytearray when constructed
    PyObject* bmpHeader;   // any object; None or a dict when constructed
};

extern PyTypeObject SimpleImageType;

// Positions of the constructor's parameters.
enum ImageArg { kWidth, kHeight, kPixels, kAlpha, kPngChunks, kBmpHeader, kPngFilters, kImageArgs };

// Builds an instance of `type` from the seven constructor values (None for an
// absent optional one), with the constructor's conversions, checks and copies.
// With adoptBuffers, exact bytearrays, lists and dicts that nothing else
// references are stored as they are instead of being copied.
PyObject* constructImage(PyTypeObject* type, PyObject* const* args, bool adoptBuffers);

// The byte counts of the sample buffer (width x height x 3) and of the alpha
// plane (width x height). Dimensions whose products leave the 32-bit range are
// refused with ValueError. Returns 0 or -1.
int imageSizes(std::int32_t width, std::int32_t height, std::int32_t* samples, std::int32_t* area);

// Makes the class ready, binds it on the module and installs its pickling refusal.
int readyImageType(PyObject* module);

// Installs the class's methods into its dict (after the module namespace is bound).
int installImageMethods(PyObject* module);

}  // namespace simg
