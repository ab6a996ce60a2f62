#include "bmp.hpp"

#include <algorithm>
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

PyObject* refuse(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

// A view of a read result; 1 when it holds exactly `length` bytes, 0 when it
// holds another number, -1 when it is not bytes-like.
int viewExactly(ByteView& view, PyObject* obj, Py_ssize_t length) {
    return view.acquire(obj) < 0 ? -1 : view.size() == length;
}

// Reads the pixel rows into `pixels` (rows from the top, R, G, B), each row
// with one read of rowStride bytes.
int readRows(PyObject* stream, std::int32_t width, std::int64_t absHeight, bool bottomUp,
             std::int64_t rowStride, std::uint8_t* pixels) {
    // Rows of a zero-width image hold no bytes: reading them would only spin
    // through up to 2**31 empty reads.
    if (rowStride == 0) return 0;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    for (std::int64_t row = 0; row < absHeight; ++row) {
        Ref rowData = readFrom(stream, rowStride);
        if (!rowData) return -1;
        ByteView read;
        int ok = viewExactly(read, rowData.get(), rowStride);
        if (ok <= 0) {
            if (ok == 0) refuse("Incomplete BMP pixel data");
            return -1;
        }
        const std::int64_t targetRow = bottomUp ? absHeight - 1 - row : row;
        rows::swapRedBlue(read.data(), width, pixels + targetRow * rowBytes);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Encoder

// meta.get(key, default) as an int (exact ints as they are, anything else
// through int()).
Ref headerValue(PyObject* meta, const char* key, long fallback) {
    if (meta == Py_None) return Ref::steal(PyLong_FromLong(fallback));
    Ref name = Ref::steal(PyUnicode_FromString(key));
    Ref otherwise = name ? Ref::steal(PyLong_FromLong(fallback)) : Ref{};
    Ref value = otherwise ? callMethod(meta, names.get, {name.get(), otherwise.get()}) : Ref{};
    if (!value || PyLong_CheckExact(value.get())) return value;
    return Ref::steal(PyNumber_Long(value.get()));
}

// Writes the pixel rows bottom-up as blue-green-red with zero padding, a block
// of rows per write call.
int writeRows(PyObject* file, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
              std::int64_t rowStride) {
    if (rowStride == 0 || height == 0) return 0;
    const std::int64_t rowsPerBlock = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / rowStride);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    for (std::int64_t y = height - 1; y >= 0;) {
        const std::int64_t count = std::min<std::int64_t>(rowsPerBlock, y + 1);
        Ref block = Ref::steal(PyBytes_FromStringAndSize(nullptr, count * rowStride));
        if (!block) return -1;
        auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(block.get()));
        for (std::int64_t i = 0; i < count; ++i, --y, out += rowStride) {
            rows::swapRedBlue(pixels + y * rowBytes, width, out);
            std::fill(out + rowBytes, out + rowStride, 0);
        }
        if (!callMethod(file, names.write, {block.get()})) return -1;
    }
    return 0;
}

PyObject* writeBmp(PyObject*, PyObject* const* args) {
    PyObject* path = args[0];
    std::int32_t width, height;
    if (toInt32(args[1], &width) < 0 || toInt32(args[2], &height) < 0) return nullptr;
    // The row stride fits in 64 bits; the array and file sizes may not, and
    // are formed as Python ints (packing then refuses what leaves 32 bits).
    const std::int64_t rowStride = (std::int64_t{width} * 3 + 3) / 4 * 4;
    Ref stride = Ref::steal(PyLong_FromLongLong(rowStride));
    Ref rowCount = stride ? Ref::steal(PyLong_FromLong(height)) : Ref{};
    Ref pixelArraySize = rowCount ? Ref::steal(PyNumber_Multiply(stride.get(), rowCount.get())) : Ref{};
    Ref headerBytes = pixelArraySize ? Ref::steal(PyLong_FromLong(54)) : Ref{};
    Ref fileSize = headerBytes ? Ref::steal(PyNumber_Add(headerBytes.get(), pixelArraySize.get())) : Ref{};
    if (!fileSize) return nullptr;
    PyObject* meta = args[4];
    Ref xppm = headerValue(meta, "xppm", 2835);
    Ref yppm = xppm ? headerValue(meta, "yppm", 2835) : Ref{};
    Ref clrUsed = yppm ? headerValue(meta, "clrUsed", 0) : Ref{};
    Ref clrImportant = clrUsed ? headerValue(meta, "clrImportant", 0) : Ref{};
    if (!clrImportant) return nullptr;
    Ref pixBuf = PyByteArray_Check(args[3]) ? Ref::borrow(args[3])
                                             : Ref::steal(PyByteArray_FromObject(args[3]));
    if (!pixBuf) return nullptr;

    // Everything that can fail is settled before the file is opened, so a
    // refused save leaves whatever was at `path` untouched: both headers are
    // packed here, and the sample buffer must hold every pixel written.
    Ref w = Ref::steal(PyLong_FromLong(width)), h = Ref::steal(PyLong_FromLong(height));
    Ref zero = Ref::steal(PyLong_FromLong(0)), offset = Ref::steal(PyLong_FromLong(54));
    Ref forty = Ref::steal(PyLong_FromLong(40)), one = Ref::steal(PyLong_FromLong(1));
    Ref bits = Ref::steal(PyLong_FromLong(24));
    if (!w || !h || !zero || !offset || !forty || !one || !bits) return nullptr;
    Ref fileHeader = callService(names.struct_, names.pack,
                                 {names.bmpFileHeaderFormat, fileSize.get(), zero.get(), zero.get(),
                                  offset.get()});
    Ref infoHeader = fileHeader ? callService(names.struct_, names.pack,
                                              {names.bmpInfoWriteFormat, forty.get(), w.get(), h.get(),
                                               one.get(), bits.get(), zero.get(), pixelArraySize.get(),
                                               xppm.get(), yppm.get(), clrUsed.get(), clrImportant.get()})
                                : Ref{};
    if (!infoHeader) return nullptr;
    ByteView pixels;
    if (pixels.acquire(pixBuf.get()) < 0) return nullptr;
    // Packing refused negative dimensions, so width x height is below 2**62.
    if (static_cast<std::uint64_t>(pixels.size()) / 3 < static_cast<std::uint64_t>(width) * height) {
        PyErr_SetString(PyExc_IndexError, "bytearray index out of range");
        return nullptr;
    }

    Ref open = builtin(names.open);
    PyObject* openArgs[] = {path, names.modeWrite};
    Ref file = open ? Ref::steal(PyObject_Vectorcall(open.get(), openArgs, 2, nullptr)) : Ref{};
    Ref signature = file ? Ref::steal(PyBytes_FromStringAndSize("BM", 2)) : Ref{};
    if (!signature) return nullptr;
    return withContext(file.get(), [&](PyObject* out) -> Ref {
               for (PyObject* part : {signature.get(), fileHeader.get(), infoHeader.get()}) {
                   if (!callMethod(out, names.write, {part})) return {};
               }
               if (writeRows(out, pixels.data(), width, height, rowStride) < 0) return {};
               return Ref::borrow(Py_None);
           })
        .release();
}

const char* const kWriteBmpParams[] = {"path", "width", "height", "pixels", "meta"};
const Annotation kWriteBmpAnnotations[] = {{"return", "None"}};

}  // namespace

const FunctionSpec kWriteBmpSpec = {
    "_writeBmp", {"_writeBmp", kWriteBmpParams, 5, 4}, Receiver::None, nullptr,
    kWriteBmpAnnotations, 1,
    "Write an uncompressed 24-bit bottom-up BMP file, with the resolution and palette counts "
    "of meta (defaults 2835, 2835, 0, 0).",
    writeBmp};

PyObject* loadBmp(PyObject* stream) {
    Ref header = readFrom(stream, 14);
    if (!header) return nullptr;
    {
        ByteView read;
        int ok = viewExactly(read, header.get(), 14);
        if (ok < 0) return nullptr;
        if (ok == 0 || std::memcmp(read.data(), "BM", 2) != 0) return refuse("Unsupported BMP header");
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
    long long dibSize = PyLong_AsLongLong(dibHeaderSize[0].get());
    if (dibSize == -1 && PyErr_Occurred()) return nullptr;
    if (dibSize != 40) return refuse("Only BITMAPINFOHEADER BMP files are supported");

    Ref dibData = readFrom(stream, 36);
    Ref info[kInfoFields];
    if (!dibData || unpackFields(names.bmpInfoReadFormat, dibData.get(), kInfoFields, info) < 0)
        return nullptr;
    long long field[kInfoFields];
    for (int i = 0; i < kInfoFields; ++i) {
        field[i] = PyLong_AsLongLong(info[i].get());
        if (field[i] == -1 && PyErr_Occurred()) return nullptr;
    }
    if (field[kPlanes] != 1 || field[kBitCount] != 24 || field[kCompression] != 0)
        return refuse("Only uncompressed 24-bit BMP files are supported");

    const std::int32_t width = static_cast<std::int32_t>(field[kInfoWidth]);
    const std::int64_t absHeight = std::llabs(field[kInfoHeight]);
    const std::int64_t rowStride = (std::int64_t{width} * 3 + 3) / 4 * 4;
    const std::int64_t pixelCount = std::int64_t{width} * absHeight;  // both below 2**31 in size
    if (pixelCount < 0) {
        PyErr_SetString(PyExc_ValueError, "negative count");
        return nullptr;
    }
    if (pixelCount > INT32_MAX / 3) {
        PyErr_Format(PyExc_ValueError,
                     "BMP image dimensions %d x %lld are too large: at most 2147483647 bytes of "
                     "samples are supported",
                     width, static_cast<long long>(absHeight));
        return nullptr;
    }
    // Left unfilled: every byte is written as its row is read, so memory is
    // committed only for rows the file actually delivers.
    Ref pixels = Ref::steal(PyByteArray_FromStringAndSize(nullptr, pixelCount * 3));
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
