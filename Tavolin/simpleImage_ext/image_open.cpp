// SimpleImage's intake: open (a path or raw bytes, decoded through the
// class's _streamToImage, the record built and the report line printed) and
// _streamToImage (PNG or BMP recognised by a stream's first bytes).
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "bmp.hpp"
#include "image.hpp"
#include "image_methods.hpp"
#include "png.hpp"
#include "services.hpp"

namespace simg {

namespace {

// ---------------------------------------------------------------------------
// Opening: format detection and intake

PyObject* streamToImage(PyObject*, PyObject* const* argv) {
    PyObject* stream = OneArg(argv).value;
    Ref signature = readFrom(stream, 8);
    Ref zero = signature ? Ref::steal(PyLong_FromLong(0)) : Ref{};
    Ref rewound = zero ? callMethod(stream, names.seek, {zero.get()}) : Ref{};
    Ref pngSignature = rewound ? lookupGlobal(names.PNG_SIGNATURE) : Ref{};
    if (!pngSignature) return nullptr;
    ByteView seen, png;
    if (seen.acquire(signature.get()) < 0 || png.acquire(pngSignature.get()) < 0) return nullptr;
    if (png.size() == 8 && seen.size() >= 8 && std::memcmp(seen.data(), png.data(), 8) == 0)
        return loadPng(stream);
    if (seen.size() >= 2 && std::memcmp(seen.data(), "BM", 2) == 0) return loadBmp(stream);
    raiseOutcome(core::fail(core::Status::UnsupportedFormat));
    return nullptr;
}

// cls._streamToImage(stream), looked up on the class so subclasses can
// provide their own.
Ref decodeWith(PyObject* cls, PyObject* stream) {
    Ref decode = Ref::steal(PyObject_GetAttr(cls, names.streamToImage));
    return decode ? Ref::steal(PyObject_CallOneArg(decode.get(), stream)) : Ref{};
}

// The decoder result for a path or raw bytes.
Ref decodeSource(PyObject* cls, PyObject* source) {
    Ref path = lookupGlobal(names.Path);
    if (!path) return {};
    int isPath = PyUnicode_Check(source) ? 1 : PyObject_IsInstance(source, path.get());
    if (isPath < 0) return {};
    if (isPath) {
        Ref open = builtin(names.open);
        PyObject* openArgs[] = {source, names.modeRead};
        Ref file = open ? Ref::steal(PyObject_Vectorcall(open.get(), openArgs, 2, nullptr)) : Ref{};
        if (!file) return {};
        return withContext(file.get(), [cls](PyObject* stream) { return decodeWith(cls, stream); });
    }
    if (PyBytes_Check(source) || PyByteArray_Check(source)) {
        Ref bytesIO = lookupGlobal(names.BytesIO);
        Ref stream = bytesIO ? Ref::steal(PyObject_CallOneArg(bytesIO.get(), source)) : Ref{};
        return stream ? decodeWith(cls, stream.get()) : Ref{};
    }
    PyErr_SetString(PyExc_TypeError, "source must be a file path or raw bytes");
    return {};
}

// The decoder result's items, by position.
enum DecodedItem {
    kDecWidth,
    kDecHeight,
    kDecPixels,
    kDecChannels,
    kDecAlpha,
    kDecChunks,
    kDecBmpMeta,
    kDecFilters,
    kDecodedItems
};

// The report line when the values are exact ints that fit a long, whose
// format(value, "") is their decimal digits: written at once, without a text
// object per value. Null without an error for other values.
Ref reportLineOfInts(PyObject* const (&values)[3]) {
    long number[3];
    for (int i = 0; i < 3; ++i) {
        int overflow = 0;
        if (!PyLong_CheckExact(values[i])) return {};
        number[i] = PyLong_AsLongAndOverflow(values[i], &overflow);
        if (overflow) return {};
    }
    // Room for the words and three longs of 20 characters at most.
    char text[128];
    char* at = text;
    const auto words = [&at](std::string_view part) { at = std::copy(part.begin(), part.end(), at); };
    const auto digits = [&at](long value) { at = std::to_chars(at, at + 20, value).ptr; };
    words("[SimpleImage] Opened image: ");
    digits(number[0]);
    words("x");
    digits(number[1]);
    words(", channels=");
    digits(number[2]);
    return Ref::steal(PyUnicode_FromStringAndSize(text, at - text));
}

// "[SimpleImage] Opened image: WxH, channels=C", each value as format(value, "").
int reportOpened(PyObject* width, PyObject* height, PyObject* channels) {
    PyObject* values[] = {width, height, channels};
    Ref line = reportLineOfInts(values);
    if (!line && !PyErr_Occurred()) {
        Ref parts[3];
        for (int i = 0; i < 3; ++i) {
            if (!(parts[i] = Ref::steal(PyObject_Format(values[i], names.emptyText)))) return -1;
        }
        line = Ref::steal(PyUnicode_FromFormat("[SimpleImage] Opened image: %Ux%U, channels=%U",
                                               parts[0].get(), parts[1].get(), parts[2].get()));
    }
    Ref print = line ? builtin(names.print) : Ref{};
    Ref printed = print ? Ref::steal(PyObject_CallOneArg(print.get(), line.get())) : Ref{};
    return printed ? 0 : -1;
}

PyObject* openImage(PyObject* cls, PyObject* const* argv) {
    PyObject* source = OneArg(argv).value;
    if (PyObject_TypeCheck(source, &SimpleImageType)) return Py_NewRef(source);
    Ref decoded = decodeSource(cls, source);
    Ref item[kDecodedItems];
    if (!decoded || unpackExactly(decoded.get(), kDecodedItems, item) < 0) return nullptr;
    PyObject* ctorArgs[] = {item[kDecWidth].get(),  item[kDecHeight].get(), item[kDecPixels].get(),
                            item[kDecAlpha].get(),  item[kDecChunks].get(), item[kDecBmpMeta].get(),
                            item[kDecFilters].get()};
    // For the class itself, the decoder is necessarily the module's own, whose
    // buffers, chunk list and header dict are new and referenced nowhere else:
    // the record takes them over instead of copying them, which no caller can
    // tell apart from a copy.
    // Subclasses are constructed through their own class as usual.
    Ref image = cls == reinterpret_cast<PyObject*>(&SimpleImageType)
                    ? Ref::steal(constructImage(&SimpleImageType, ctorArgs, true))
                    : Ref::steal(PyObject_Vectorcall(cls, ctorArgs, 7, nullptr));
    if (!image) return nullptr;
    if (image.get() != Py_None && !PyObject_TypeCheck(image.get(), &SimpleImageType)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(image.get())->tp_name,
                     SimpleImageType.tp_name);
        return nullptr;
    }
    if (reportOpened(item[kDecWidth].get(), item[kDecHeight].get(), item[kDecChannels].get()) < 0)
        return nullptr;
    return image.release();
}

const char* const kSourceParams[] = {"source"};
const char* const kStreamParams[] = {"stream"};
const Annotation kOpenAnnotations[] = {{"source", "ImageInput"}, {"return", "SimpleImage"}};

}  // namespace

const FunctionSpec kStreamToImageSpec = {
    "SimpleImage._streamToImage",
    {"_streamToImage", kStreamParams, 1, 1},
    Receiver::None,
    nullptr,
    nullptr,
    0,
    "Recognise PNG or BMP from the first bytes of a seekable binary stream and decode it.",
    streamToImage};
const FunctionSpec kOpenSpec = {
    "SimpleImage.open",
    {"open", kSourceParams, 1, 1},
    Receiver::Class,
    &SimpleImageType,
    kOpenAnnotations,
    2,
    "Open a PNG or BMP image from a file path or raw bytes (an image is returned as is).",
    openImage};

}  // namespace simg
