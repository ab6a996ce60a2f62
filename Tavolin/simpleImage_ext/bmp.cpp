#include "bmp.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/bmp.hpp"
#include "services.hpp"

namespace simg {

namespace {

// Fields of the 36 info-header bytes after its size field, in file order.
enum InfoField {
    kInfoWidth, kInfoHeight, kPlanes, kBitCount, kCompression, kImageSize,
    kXPpm, kYPpm, kClrUsed, kClrImportant, kInfoFields
};

PyObject* refuse(core::Status status) {
    raiseOutcome(core::fail(status));
    return nullptr;
}

// A view of a read result; 1 when it holds exactly `length` bytes, 0 when it
// holds another number, -1 when it is not bytes-like.
int viewExactly(ByteView& view, PyObject* obj, Py_ssize_t length) {
    return view.acquire(obj) < 0 ? -1 : view.size() == length;
}

// The sample buffer of a BMP being read: it grows as rows arrive, so a
// header that claims a huge image costs memory only for the rows the file
// actually delivers.
class SampleRows {
public:
    explicit SampleRows(std::size_t rowBytes) : rowBytes_(rowBytes) {}

    int create() { return (pixels = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0))) ? 0 : -1; }

    // Where row `row` (in file order) goes, with room made for it.
    core::Byte* row(std::int64_t row, std::int64_t rowCount) {
        if (row >= heldRows_) {
            heldRows_ = std::min<std::int64_t>(std::max<std::int64_t>({row + 1, heldRows_ * 2, 64}), rowCount);
            if (PyByteArray_Resize(pixels.get(), heldRows_ * static_cast<std::int64_t>(rowBytes_)) < 0) return nullptr;
        }
        return reinterpret_cast<core::Byte*>(PyByteArray_AS_STRING(pixels.get())) + row * rowBytes_;
    }

    Ref pixels;

private:
    const std::size_t rowBytes_;
    std::int64_t heldRows_ = 0;
};

// Reads the pixel rows, each with one read of rowStride bytes, into the
// sample buffer (rows from the top, R, G, B).
int readRows(PyObject* stream, std::int32_t width, std::int64_t rowCount, bool bottomUp, SampleRows& samples) {
    // Rows of a zero-width image hold no bytes: reading them would only spin
    // through up to 2**31 empty reads.
    const std::int64_t rowStride = core::bmpRowStride(width);
    if (rowStride == 0) return 0;
    for (std::int64_t row = 0; row < rowCount; ++row) {
        Ref rowData = readFrom(stream, rowStride);
        if (!rowData) return -1;
        ByteView read;
        int ok = viewExactly(read, rowData.get(), rowStride);
        if (ok <= 0) return ok < 0 ? -1 : (refuse(core::Status::BmpPixelsIncomplete), -1);
        core::Byte* target = samples.row(row, rowCount);
        if (!target) return -1;
        core::bmpRowToPixels(read.data(), width, target);
    }
    if (bottomUp) {
        core::reverseRows(reinterpret_cast<core::Byte*>(PyByteArray_AS_STRING(samples.pixels.get())), rowCount,
                          static_cast<std::size_t>(width) * 3);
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
// of rows per write call, each block converted with the lock released.
int writeRows(PyObject* file, const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
              std::int64_t rowStride) {
    if (rowStride == 0 || height == 0) return 0;
    const std::int64_t rowsPerBlock = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / rowStride);
    for (std::int64_t y = height - 1; y >= 0; y -= rowsPerBlock) {
        const std::int64_t count = std::min<std::int64_t>(rowsPerBlock, y + 1);
        Ref block = Ref::steal(PyBytes_FromStringAndSize(nullptr, count * rowStride));
        if (!block) return -1;
        {
            Unlocked unlocked(count * rowStride >= kUnlockThreshold);
            core::pixelsToBmpRows(pixels, width, y, count, reinterpret_cast<core::Byte*>(PyBytes_AS_STRING(block.get())));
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
    const std::int64_t rowStride = core::bmpRowStride(width);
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
    Ref fileHeader = pack(names.bmpFileHeaderFormat, {fileSize.get(), zero.get(), zero.get(), offset.get()});
    Ref infoHeader = fileHeader ? pack(names.bmpInfoWriteFormat,
                                       {forty.get(), w.get(), h.get(), one.get(), bits.get(), zero.get(),
                                        pixelArraySize.get(), xppm.get(), yppm.get(), clrUsed.get(),
                                        clrImportant.get()})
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
        if (ok == 0 || std::memcmp(read.data(), "BM", 2) != 0) return refuse(core::Status::BmpHeader);
    }
    Ref tail = Ref::steal(PySequence_GetSlice(header.get(), 2, 14));
    Ref fileHeader[4];
    if (!tail || unpackFields(names.bmpFileHeaderFormat, tail.get(), 4, fileHeader) < 0) return nullptr;
    PyObject* pixelOffset = fileHeader[3].get();

    Ref sizeBytes = readFrom(stream, 4);
    if (!sizeBytes) return nullptr;
    Py_ssize_t got = PyObject_Size(sizeBytes.get());
    if (got < 0) return nullptr;
    if (got != 4) return refuse(core::Status::BmpDibHeaderCorrupted);
    Ref dibHeaderSize[1];
    if (unpackFields(names.u32le, sizeBytes.get(), 1, dibHeaderSize) < 0) return nullptr;
    long long dibSize = PyLong_AsLongLong(dibHeaderSize[0].get());
    if (dibSize == -1 && PyErr_Occurred()) return nullptr;
    if (dibSize != 40) return refuse(core::Status::BmpInfoHeaderOnly);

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
        return refuse(core::Status::BmpFormatUnsupported);

    const std::int32_t width = static_cast<std::int32_t>(field[kInfoWidth]);
    const std::int64_t absHeight = std::llabs(field[kInfoHeight]);
    const std::int64_t pixelCount = std::int64_t{width} * absHeight;  // both below 2**31 in size
    if (pixelCount < 0) return refuse(core::Status::NegativeCount);
    if (pixelCount > INT32_MAX / 3) {
        raiseOutcome(core::fail(core::Status::BmpTooLarge, width, absHeight));
        return nullptr;
    }
    SampleRows samples(static_cast<std::size_t>(width) * 3);
    if (samples.create() < 0) return nullptr;
    Ref seeked = callMethod(stream, names.seek, {pixelOffset});
    if (!seeked || readRows(stream, width, absHeight, field[kInfoHeight] > 0, samples) < 0) return nullptr;
    // A zero-width image has rows of no bytes; its buffer is empty as it is.
    Ref pixels = std::move(samples.pixels);

    Ref meta = Ref::steal(Py_BuildValue("{sOsOsOsO}", "xppm", info[kXPpm].get(), "yppm",
                                        info[kYPpm].get(), "clrUsed", info[kClrUsed].get(),
                                        "clrImportant", info[kClrImportant].get()));
    if (!meta) return nullptr;
    return Py_BuildValue("(iLOiOOOO)", width, static_cast<long long>(absHeight), pixels.get(), 3,
                         Py_None, Py_None, meta.get(), Py_None);
}

}  // namespace simg
