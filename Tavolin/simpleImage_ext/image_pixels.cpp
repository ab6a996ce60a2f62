// SimpleImage's pixel access: _getPixel and _putPixel, on an exact bytearray
// directly, on anything else through the host's item protocol.
#include <cstdint>

#include "image.hpp"
#include "image_methods.hpp"
#include "services.hpp"

namespace simg {

namespace {

// ---------------------------------------------------------------------------
// Pixel access

// Where a pixel's three samples are. The fast form is a checked byte offset
// into an exact bytearray; otherwise `index` is the Python index of the red
// sample, and the samples are reached through the host's item protocol so its
// own errors (short buffer, None, non-integer index) come through unchanged.
struct PixelLocation {
    bool fast = false;
    std::uint64_t offset = 0;
    Ref index;
};

bool fitsInPixels(PyObject* pixels, std::uint64_t offset) {
    return PyByteArray_CheckExact(pixels) &&
           offset + 2 < static_cast<std::uint64_t>(PyByteArray_GET_SIZE(pixels));
}

// Python index of sample `k` of the pixel.
Ref sampleIndex(const PixelLocation& loc, int k) {
    if (loc.fast || !loc.index) return Ref::steal(PyLong_FromUnsignedLongLong(loc.offset + k));
    if (k == 0) return Ref::borrow(loc.index.get());
    Ref delta = Ref::steal(PyLong_FromLong(k));
    return delta ? Ref::steal(PyNumber_Add(loc.index.get(), delta.get())) : Ref{};
}

PyObject* outOfBounds() {
    raiseOutcome(core::fail(core::Status::CoordinateOutOfBounds));
    return nullptr;
}

// 0 <= value < limit with the host's comparisons; -1 on a comparison error.
int inRange(PyObject* value, std::int32_t limit) {
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref bound = Ref::steal(PyLong_FromLong(limit));
    if (!zero || !bound) return -1;
    int ok = PyObject_RichCompareBool(zero.get(), value, Py_LE);
    if (ok <= 0) return ok;
    return PyObject_RichCompareBool(value, bound.get(), Py_LT);
}

// Unpacks (x, y), tests the bounds and finds the pixel's samples.
int locatePixel(SimpleImageObject* img, PyObject* coords, PixelLocation* loc) {
    if (requireExactType(coords, &PyTuple_Type, "coords", false) < 0) return -1;
    Ref xy[2];
    if (unpackExactly(coords, 2, xy) < 0) return -1;
    PyObject* x = xy[0].get();
    PyObject* y = xy[1].get();

    if (PyLong_CheckExact(x) && PyLong_CheckExact(y)) {
        int overflowX, overflowY;
        long long xv = PyLong_AsLongLongAndOverflow(x, &overflowX);
        long long yv = PyLong_AsLongLongAndOverflow(y, &overflowY);
        // An int beyond 64 bits lies outside any image, on one side or the other.
        if (overflowX || overflowY || xv < 0 || xv >= img->width || yv < 0 || yv >= img->height) {
            outOfBounds();
            return -1;
        }
        loc->offset = (static_cast<std::uint64_t>(yv) * static_cast<std::uint64_t>(img->width) +
                       static_cast<std::uint64_t>(xv)) *
                      3;
        loc->fast = fitsInPixels(img->pixels, loc->offset);
        return 0;
    }

    int ok = inRange(x, img->width);
    if (ok > 0) ok = inRange(y, img->height);
    if (ok < 0) return -1;
    if (ok == 0) {
        outOfBounds();
        return -1;
    }
    Ref width = Ref::steal(PyLong_FromLong(img->width));
    Ref three = Ref::steal(PyLong_FromLong(3));
    if (!width || !three) return -1;
    Ref row = Ref::steal(PyNumber_Multiply(y, width.get()));
    Ref pixel = row ? Ref::steal(PyNumber_Add(row.get(), x)) : Ref{};
    loc->index = pixel ? Ref::steal(PyNumber_Multiply(pixel.get(), three.get())) : Ref{};
    return loc->index ? 0 : -1;
}

const char* const kCoordsParams[] = {"coords"};
const char* const kPutPixelParams[] = {"coords", "value"};

struct CoordsArgs {
    PyObject* coords;
    explicit CoordsArgs(PyObject* const* a) : coords(a[0]) {}
};

struct PutPixelArgs {
    PyObject *coords, *value;
    explicit PutPixelArgs(PyObject* const* a) : coords(a[0]), value(a[1]) {}
};

PyObject* getPixel(PyObject* self, PyObject* const* argv) {
    SimpleImageObject* img = asImage(self);
    PixelLocation loc;
    if (locatePixel(img, CoordsArgs(argv).coords, &loc) < 0) return nullptr;
    Ref samples[3];
    for (int k = 0; k < 3; ++k) {
        // The buffer bound now is the one read, held while it is read.
        Ref pixels = Ref::borrow(img->pixels);
        if (loc.fast && fitsInPixels(pixels.get(), loc.offset)) {
            const auto* p =
                reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(pixels.get())) + loc.offset;
            return Py_BuildValue("(iii)", p[0], p[1], p[2]);
        }
        Ref index = sampleIndex(loc, k);
        if (!index) return nullptr;
        samples[k] = Ref::steal(PyObject_GetItem(pixels.get(), index.get()));
        if (!samples[k]) return nullptr;
    }
    return PyTuple_Pack(3, samples[0].get(), samples[1].get(), samples[2].get());
}

// The low 8 bits of int(item) (an exact int is taken as is).
int sampleByte(PyObject* item, unsigned char* out) {
    Ref number = Ref::borrow(item);
    if (!PyLong_CheckExact(item) && !(number = Ref::steal(PyNumber_Long(item)))) return -1;
    int overflow;
    long value = PyLong_AsLongAndOverflow(number.get(), &overflow);
    if (overflow) {
        Ref mask = Ref::steal(PyLong_FromLong(0xFF));
        Ref low = mask ? Ref::steal(PyNumber_And(number.get(), mask.get())) : Ref{};
        if (!low) return -1;
        value = PyLong_AsLong(low.get());
    } else if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    *out = static_cast<unsigned char>(value & 0xFF);
    return 0;
}

PyObject* putPixel(PyObject* self, PyObject* const* argv) {
    const PutPixelArgs args(argv);
    SimpleImageObject* img = asImage(self);
    PixelLocation loc;
    if (locatePixel(img, args.coords, &loc) < 0) return nullptr;
    Ref rgb[3];
    if (unpackExactly(args.value, 3, rgb) < 0) return nullptr;
    for (int k = 0; k < 3; ++k) {
        unsigned char byte;
        if (sampleByte(rgb[k].get(), &byte) < 0) return nullptr;
        // Converting an item may run Python code that replaces or resizes the
        // buffer: each store goes to the buffer bound at that moment, held
        // while it is stored into, and the fast form is re-checked against it.
        Ref pixels = Ref::borrow(img->pixels);
        if (loc.fast && fitsInPixels(pixels.get(), loc.offset)) {
            PyByteArray_AS_STRING(pixels.get())[loc.offset + k] = static_cast<char>(byte);
            continue;
        }
        Ref index = sampleIndex(loc, k);
        Ref value = Ref::steal(PyLong_FromLong(byte));
        if (!index || !value || PyObject_SetItem(pixels.get(), index.get(), value.get()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

const Annotation kGetPixelAnnotations[] = {{"coords", "Tuple[int, int]"}, {"return", "Tuple[int, int, int]"}};
const Annotation kPutPixelAnnotations[] = {
    {"coords", "Tuple[int, int]"}, {"value", "Sequence[int]"}, {"return", "None"}};

}  // namespace

const FunctionSpec kGetPixelSpec = {"SimpleImage._getPixel",
                                    {"_getPixel", kCoordsParams, 1, 1},
                                    Receiver::Instance,
                                    &SimpleImageType,
                                    kGetPixelAnnotations,
                                    2,
                                    "Return the (red, green, blue) samples of the pixel at coords (x, y).",
                                    getPixel};
const FunctionSpec kPutPixelSpec = {
    "SimpleImage._putPixel",
    {"_putPixel", kPutPixelParams, 2, 2},
    Receiver::Instance,
    &SimpleImageType,
    kPutPixelAnnotations,
    3,
    "Store the (red, green, blue) value at coords (x, y), each component taken modulo 256.",
    putPixel};

}  // namespace simg
