#include "bmp.hpp"

#include <cstdlib>
#include <cstring>

#include "rows.hpp"

namespace simg {

namespace {

// Fields of the 36 info-header bytes after its size field, in file order.
enum InfoField {
    kInfoWidth, kInfoHeight, kPlanes, kBitCount, kCompression, kImageSize,
    kXPpm, kYPpm, kClrUsed, kClrImportant, kInfoFields
};

Ref readFrom(PyObject* stream, long long n) {
    Ref count = Ref::steal(PyLong_FromLongLong(n));
    return count ? callMethod(stream, names.read, {count.get()}) : Ref{};
}

// struct.unpack(format, data) as exactly n values.
int unpackFields(PyObject* format, PyObject* data, Py_ssize_t n, Ref* out) {
    Ref fields = callService(names.struct_, names.unpack, {format, data});
    return fields ? unpackExactly(fields.get(), n, out) : -1;
}

PyObject* refuse(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

// A view of one bytes-like read result of exactly `length` bytes; false (and
// no error) when it has another length.
struct ExactRead {
    Py_buffer view{};
    bool held = false;
    ~ExactRead() {
        if (held) PyBuffer_Release(&view);
    }
    // 1 when obj holds exactly length bytes, 0 when not, -1 on error.
    int take(PyObject* obj, Py_ssize_t length) {
        if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) return -1;
        held = true;
        return view.len == length;
    }
    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(view.buf); }
};

long long asLongLong(PyObject* obj) { return PyLong_AsLongLong(obj); }

// Reads the pixel rows into `pixels` (rows from the top, R, G, B), each row
// with one read of rowStride bytes.
int readRows(PyObject* stream, std::int32_t width, std::int64_t absHeight, bool bottomUp,
             std::int64_t rowStride, std::uint8_t* pixels) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    for (std::int64_t row = 0; row < absHeight; ++row) {
        Ref rowData = readFrom(stream, rowStride);
        if (!rowData) return -1;
        ExactRead read;
        int ok = read.take(rowData.get(), rowStride);
        if (ok <= 0) {
            if (ok == 0) refuse("Incomplete BMP pixel data");
            return -1;
        }
        const std::int64_t targetRow = bottomUp ? absHeight - 1 - row : row;
        rows::swapRedBlue(read.bytes(), width, pixels + targetRow * rowBytes);
    }
    return 0;
}

}  // namespace

PyObject* loadBmp(PyObject* stream) {
    Ref header = readFrom(stream, 14);
    if (!header) return nullptr;
    {
        ExactRead read;
        int ok = read.take(header.get(), 14);
        if (ok < 0) return nullptr;
        if (ok == 0 || std::memcmp(read.bytes(), "BM", 2) != 0) return refuse("Unsupported BMP header");
    }
    Ref tail = Ref::steal(PySequence_GetSlice(header.get(), 2, 14));
    Ref fileHeader[4];
    if (!tail || unpackFields(names.bmpFileHeaderFormat, tail.get(), 4, fileHeader) < 0) return nullptr;
    PyObject* pixelOffset = fileHeader[3].get();

    Ref sizeBytes = readFrom(stream, 4);
    if (!sizeBytes) return nullptr;
    Py_ssize_t got = PyObject_Size(sizeBytes.get());
    if (got < 0) return nullptr;
    if (got != 4) return refuse("Corrupted BMP DIB header");
    Ref dibHeaderSize[1];
    if (unpackFields(names.u32le, sizeBytes.get(), 1, dibHeaderSize) < 0) return nullptr;
    long long dibSize = asLongLong(dibHeaderSize[0].get());
    if (dibSize == -1 && PyErr_Occurred()) return nullptr;
    if (dibSize != 40) return refuse("Only BITMAPINFOHEADER BMP files are supported");

    Ref dibData = readFrom(stream, 36);
    Ref info[kInfoFields];
    if (!dibData || unpackFields(names.bmpInfoReadFormat, dibData.get(), kInfoFields, info) < 0)
        return nullptr;
    long long field[kInfoFields];
    for (int i = 0; i < kInfoFields; ++i) {
        field[i] = asLongLong(info[i].get());
        if (field[i] == -1 && PyErr_Occurred()) return nullptr;
    }
    if (field[kPlanes] != 1 || field[kBitCount] != 24 || field[kCompression] != 0)
        return refuse("Only uncompressed 24-bit BMP files are supported");

    const std::int32_t width = static_cast<std::int32_t>(field[kInfoWidth]);
    const std::int64_t absHeight = std::llabs(field[kInfoHeight]);
    const std::int64_t rowStride = (std::int64_t{width} * 3 + 3) / 4 * 4;
    const std::int64_t size = std::int64_t{width} * absHeight * 3;
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "negative count");
        return nullptr;
    }
    if (size > INT32_MAX) {
        PyErr_Format(PyExc_ValueError,
                     "BMP image dimensions %d x %lld are too large: at most 2147483647 bytes of "
                     "samples are supported",
                     width, static_cast<long long>(absHeight));
        return nullptr;
    }
    // Left unfilled: every byte is written as its row is read, so memory is
    // committed only for rows the file actually delivers.
    Ref pixels = Ref::steal(PyByteArray_FromStringAndSize(nullptr, size));
    if (!pixels) return nullptr;
    Ref seeked = callMethod(stream, names.seek, {pixelOffset});
    if (!seeked) return nullptr;
    if (readRows(stream, width, absHeight, field[kInfoHeight] > 0, rowStride,
                 reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(pixels.get()))) < 0)
        return nullptr;

    Ref meta = Ref::steal(Py_BuildValue("{sOsOsOsO}", "xppm", info[kXPpm].get(), "yppm",
                                        info[kYPpm].get(), "clrUsed", info[kClrUsed].get(),
                                        "clrImportant", info[kClrImportant].get()));
    if (!meta) return nullptr;
    return Py_BuildValue("(iLOiOOOO)", width, static_cast<long long>(absHeight), pixels.get(), 3,
                         Py_None, Py_None, meta.get(), Py_None);
}

}  // namespace simg
