#include "bmp.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/bmp.hpp"
#include "core/pages.hpp"
#include "output.hpp"
#include "services.hpp"

namespace simg {

namespace {

// Fields of the 36 info-header bytes after its size field, in file order.
enum InfoField {
    kInfoWidth,
    kInfoHeight,
    kPlanes,
    kBitCount,
    kCompression,
    kImageSize,
    kXPpm,
    kYPpm,
    kClrUsed,
    kClrImportant,
    kInfoFields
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

// The sample buffer of a BMP being read. The rows are converted straight
// into their places (a bottom-up file's from the last row upwards) as they
// arrive, into a buffer made at its full size at the first rows. For an
// image larger than the room made at once, a header that claims a huge image
// costs memory only for the rows the file actually delivers: the rows read
// are held as they were read until they make up half the image; then the
// buffer is made (at most twice the rows delivered) and the rows held are
// converted first. No row is ever moved or copied twice.
class SampleRows {
public:
    SampleRows(std::int32_t width, std::int64_t rowCount, bool bottomUp)
        : width_(width), rowBytes_(std::int64_t{width} * 3), rowCount_(rowCount), bottomUp_(bottomUp) {}

    int create() { return (pixels = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0))) ? 0 : -1; }

    // Takes file rows first .. first + count - 1, complete stored rows at the
    // start of `read` (a view of `data`). The rows held before are converted
    // a read at a time, `signals` checked in between.
    int take(Ref data, std::unique_ptr<ByteView> read, std::int64_t first, std::int64_t count,
             SignalCheck& signals) {
        const bool atOnce = rowCount_ * rowBytes_ <= static_cast<std::int64_t>(core::kRoomAtOnce);
        if (!full_ && !atOnce && 2 * (first + count) < rowCount_)
            return hold(std::move(data), std::move(read), count);
        if (!full_) {
            if (PyByteArray_Resize(pixels.get(), rowCount_ * rowBytes_) < 0) return -1;
            core::adviseHugePages(PyByteArray_AS_STRING(pixels.get()),
                                  static_cast<std::size_t>(rowCount_ * rowBytes_));
            full_ = true;
        }
        {
            Unlocked unlocked((heldRows_ + count) * rowBytes_ >= kUnlockThreshold);
            signals.unlockWith(&unlocked);
            std::int64_t row = 0;
            for (const Held& held : held_) {
                convert(held.data(), row, held.rows);
                row += held.rows;
                if (signals.stopNow()) break;
            }
            if (!signals.raised()) convert(read->data(), first, count);
            signals.unlockWith(nullptr);
        }
        if (signals.raised()) return signals.raiseStopped();
        held_.clear();
        heldRows_ = 0;
        return 0;
    }

    Ref pixels;

private:
    // Rows read before the buffer has its full size: a large read that is
    // bytes as the object read (nothing can change it), anything else copied,
    // small ones (a row per read) together. A stream may well hand out one
    // bytearray for every read and overwrite it.
    struct Held {
        Ref object;
        std::unique_ptr<ByteView> view;
        core::Bytes copy;
        std::int64_t rows = 0;
        const core::Byte* data() const { return view ? view->data() : copy.data(); }
    };

    int hold(Ref data, std::unique_ptr<ByteView> read, std::int64_t count) {
        const std::size_t bytes = static_cast<std::size_t>(count * core::bmpRowStride(width_));
        if (bytes < kUnlockThreshold || !PyBytes_CheckExact(data.get())) {
            if (held_.empty() || held_.back().view) held_.emplace_back();
            if (!held_.back().copy.append(read->data(), bytes)) return PyErr_NoMemory(), -1;
        } else {
            held_.push_back(Held{std::move(data), std::move(read), {}, 0});
        }
        held_.back().rows += count;
        heldRows_ += count;
        return 0;
    }

    // Converts `count` stored rows into their places, file rows from `first`
    // on. No Python calls: this runs with the lock released.
    void convert(const core::Byte* stored, std::int64_t first, std::int64_t count) {
        core::Byte* base = reinterpret_cast<core::Byte*>(PyByteArray_AS_STRING(pixels.get()));
        if (bottomUp_)
            core::bmpRowsToPixels(stored, width_, count, base + (rowCount_ - 1 - first) * rowBytes_,
                                  -rowBytes_);
        else
            core::bmpRowsToPixels(stored, width_, count, base + first * rowBytes_, rowBytes_);
    }

    const std::int32_t width_;
    const std::int64_t rowBytes_;
    const std::int64_t rowCount_;
    const bool bottomUp_;
    bool full_ = false;
    std::vector<Held> held_;
    std::int64_t heldRows_ = 0;
};

// Reads the pixel rows into the sample buffer (rows from the top, R, G, B),
// each row with one read of rowStride bytes; from a plain file or in-memory
// stream, whose reads give the same bytes whatever their sizes, a block of
// rows per read. Signal handlers run every few milliseconds of it (the reads
// of a plain stream run no Python code, which would run them).
int readRows(PyObject* stream, std::int32_t width, std::int64_t rowCount, SampleRows& samples) {
    // Rows of a zero-width image hold no bytes: reading them would only spin
    // through up to 2**31 empty reads.
    const std::int64_t rowStride = core::bmpRowStride(width);
    if (rowStride == 0) return 0;
    const std::int64_t rowsPerRead =
        isPlainStream(stream) ? std::max<std::int64_t>(1, (1 << 20) / rowStride) : 1;
    SignalCheck signals;
    for (std::int64_t row = 0; row < rowCount;) {
        const std::int64_t wanted = std::min(rowsPerRead, rowCount - row) * rowStride;
        Ref rowData = readFrom(stream, wanted);
        auto read = std::make_unique<ByteView>();
        if (!rowData || read->acquire(rowData.get()) < 0) return -1;
        const bool incomplete = read->size() != wanted;
        const std::int64_t complete = std::min<std::int64_t>(read->size() / rowStride, rowCount - row);
        if (complete > 0 && samples.take(std::move(rowData), std::move(read), row, complete, signals) < 0)
            return -1;
        if (incomplete) return refuse(core::Status::BmpPixelsIncomplete), -1;
        row += complete;
        if (signals.stopNow()) return signals.raiseStopped();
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

// The pixel rows, bottom-up as blue-green-red with zero padding, as the
// file's tail: converted a piece of whole rows at a time (about 256 KiB,
// which stays in the core's cache until the kernel has copied it). The
// pixels' export is held until the file is written.
int setRowsTail(FileImage& file, const std::uint8_t* pixels, std::int32_t width, std::int32_t height) {
    const std::size_t stride = static_cast<std::size_t>(core::bmpRowStride(width));
    const std::size_t size = stride * static_cast<std::size_t>(height);
    const std::size_t rowsPerPiece =
        std::max<std::size_t>(1, (std::size_t{256} << 10) / std::max<std::size_t>(stride, 1));
    return file.setTail(size, rowsPerPiece * stride, [=](std::size_t offset, std::span<core::Byte> piece) {
        const auto first = static_cast<std::int64_t>(offset / stride);
        const auto count = static_cast<std::int64_t>(piece.size() / stride);
        core::pixelsToBmpRows(pixels, width, height - 1 - first, count, piece.data());
    });
}

struct WriteBmpArgs {
    PyObject *path, *width, *height, *pixels, *meta;
    explicit WriteBmpArgs(PyObject* const* a)
        : path(a[0]), width(a[1]), height(a[2]), pixels(a[3]), meta(a[4]) {}
};

// The two packed headers of the file. The row stride fits in 64 bits; the
// array and file sizes may not, and are formed as Python ints (packing then
// refuses what leaves 32 bits). The header values of meta are fetched
// between the sizes and the sample buffer, in that order.
struct BmpHeaders {
    Ref fileHeader, infoHeader;
};

int packHeaders(std::int32_t width, std::int32_t height, Ref values[4], BmpHeaders* out) {
    Ref stride = Ref::steal(PyLong_FromLongLong(core::bmpRowStride(width)));
    Ref rowCount = stride ? Ref::steal(PyLong_FromLong(height)) : Ref{};
    Ref arraySize = rowCount ? Ref::steal(PyNumber_Multiply(stride.get(), rowCount.get())) : Ref{};
    Ref headerBytes = arraySize ? Ref::steal(PyLong_FromLong(54)) : Ref{};
    Ref fileSize = headerBytes ? Ref::steal(PyNumber_Add(headerBytes.get(), arraySize.get())) : Ref{};
    Ref w = Ref::steal(PyLong_FromLong(width)), h = Ref::steal(PyLong_FromLong(height));
    Ref zero = Ref::steal(PyLong_FromLong(0)), forty = Ref::steal(PyLong_FromLong(40));
    Ref one = Ref::steal(PyLong_FromLong(1)), bits = Ref::steal(PyLong_FromLong(24));
    if (!fileSize || !w || !h || !zero || !forty || !one || !bits) return -1;
    out->fileHeader =
        pack(names.bmpFileHeaderFormat, {fileSize.get(), zero.get(), zero.get(), headerBytes.get()});
    if (!out->fileHeader) return -1;
    out->infoHeader = pack(names.bmpInfoWriteFormat,
                           {forty.get(), w.get(), h.get(), one.get(), bits.get(), zero.get(), arraySize.get(),
                            values[0].get(), values[1].get(), values[2].get(), values[3].get()});
    return out->infoHeader ? 0 : -1;
}

// A resolution as its field holds it: the reader takes the two resolution
// fields as signed, so a negative one (-2**31 .. -1) is written as its 32-bit
// two's complement and such a file saves back as it was read.
Ref resolutionField(Ref value) {
    int overflow;
    const long long v = PyLong_Check(value.get()) ? PyLong_AsLongLongAndOverflow(value.get(), &overflow) : 0;
    if (!PyLong_Check(value.get()) || overflow || v >= 0 || v < INT32_MIN) return value;
    return Ref::steal(PyLong_FromLongLong(v + (1LL << 32)));
}

// The four retained header values of meta (or their defaults), in order.
int headerValues(PyObject* meta, Ref values[4]) {
    static const std::pair<const char*, long> kFields[] = {
        {"xppm", 2835}, {"yppm", 2835}, {"clrUsed", 0}, {"clrImportant", 0}};
    for (int i = 0; i < 4; ++i) {
        if (!(values[i] = headerValue(meta, kFields[i].first, kFields[i].second))) return -1;
        if (i < 2 && !(values[i] = resolutionField(std::move(values[i])))) return -1;
    }
    return 0;
}

PyObject* writeBmp(PyObject*, PyObject* const* argv) {
    const WriteBmpArgs args(argv);
    std::int32_t width, height;
    Ref values[4];
    if (toInt32(args.width, &width) < 0 || toInt32(args.height, &height) < 0 ||
        headerValues(args.meta, values) < 0)
        return nullptr;
    Ref pixBuf = PyByteArray_Check(args.pixels) ? Ref::borrow(args.pixels)
                                                : Ref::steal(PyByteArray_FromObject(args.pixels));
    // Everything that can fail is settled before the file is opened, so a
    // refused save leaves whatever was at `path` untouched: both headers are
    // packed here, and the sample buffer must hold every pixel written.
    BmpHeaders headers;
    if (!pixBuf || packHeaders(width, height, values, &headers) < 0) return nullptr;
    ByteView pixels;
    if (pixels.acquire(pixBuf.get()) < 0) return nullptr;
    // Packing refused negative dimensions, so width x height is below 2**62.
    if (static_cast<std::uint64_t>(pixels.size()) / 3 < static_cast<std::uint64_t>(width) * height) {
        PyErr_SetString(PyExc_IndexError, "bytearray index out of range");
        return nullptr;
    }
    FileImage file;
    if (file.append(reinterpret_cast<const core::Byte*>("BM"), 2) < 0 ||
        file.append(headers.fileHeader.get()) < 0 || file.append(headers.infoHeader.get()) < 0 ||
        setRowsTail(file, pixels.data(), width, height) < 0 || writeWholeFile(args.path, file) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

const char* const kWriteBmpParams[] = {"path", "width", "height", "pixels", "meta"};
const Annotation kWriteBmpAnnotations[] = {{"return", "None"}};

// The two headers of a BMP stream, checked as far as the reader checks them.
struct BmpInfo {
    Ref pixelOffset;
    Ref field[kInfoFields];
    long long value[kInfoFields];
};

// The 14-byte file header: "BM" and the pixel offset.
int readFileHeader(PyObject* stream, BmpInfo* info) {
    Ref header = readFrom(stream, 14);
    if (!header) return -1;
    {
        ByteView read;
        int ok = viewExactly(read, header.get(), 14);
        if (ok < 0) return -1;
        if (ok == 0 || std::memcmp(read.data(), "BM", 2) != 0) return refuse(core::Status::BmpHeader), -1;
    }
    Ref tail = Ref::steal(PySequence_GetSlice(header.get(), 2, 14));
    Ref fileHeader[4];
    if (!tail || unpackFields(names.bmpFileHeaderFormat, tail.get(), 4, fileHeader) < 0) return -1;
    info->pixelOffset = std::move(fileHeader[3]);
    return 0;
}

// The 40-byte info header: its size field, then the 36 bytes of fields.
int readInfoHeader(PyObject* stream, BmpInfo* info) {
    Ref sizeBytes = readFrom(stream, 4);
    Py_ssize_t got = sizeBytes ? PyObject_Size(sizeBytes.get()) : -1;
    if (got < 0) return -1;
    if (got != 4) return refuse(core::Status::BmpDibHeaderCorrupted), -1;
    Ref dibHeaderSize[1];
    if (unpackFields(names.u32le, sizeBytes.get(), 1, dibHeaderSize) < 0) return -1;
    long long dibSize = PyLong_AsLongLong(dibHeaderSize[0].get());
    if (dibSize == -1 && PyErr_Occurred()) return -1;
    if (dibSize != 40) return refuse(core::Status::BmpInfoHeaderOnly), -1;

    Ref dibData = readFrom(stream, 36);
    if (!dibData || unpackFields(names.bmpInfoReadFormat, dibData.get(), kInfoFields, info->field) < 0)
        return -1;
    for (int i = 0; i < kInfoFields; ++i) {
        info->value[i] = PyLong_AsLongLong(info->field[i].get());
        if (info->value[i] == -1 && PyErr_Occurred()) return -1;
    }
    if (info->value[kPlanes] != 1 || info->value[kBitCount] != 24 || info->value[kCompression] != 0)
        return refuse(core::Status::BmpFormatUnsupported), -1;
    return 0;
}

}  // namespace

const FunctionSpec kWriteBmpSpec = {
    "_writeBmp",
    {"_writeBmp", kWriteBmpParams, 5, 4},
    Receiver::None,
    nullptr,
    kWriteBmpAnnotations,
    1,
    "Write an uncompressed 24-bit bottom-up BMP file, with the resolution and palette counts "
    "of meta (defaults 2835, 2835, 0, 0).",
    writeBmp};

PyObject* loadBmp(PyObject* stream) {
    BmpInfo info;
    if (readFileHeader(stream, &info) < 0 || readInfoHeader(stream, &info) < 0) return nullptr;
    const std::int32_t width = static_cast<std::int32_t>(info.value[kInfoWidth]);
    const std::int64_t absHeight = std::llabs(info.value[kInfoHeight]);
    const std::int64_t pixelCount = std::int64_t{width} * absHeight;  // both below 2**31 in size
    if (width < 0) return refuse(core::Status::NegativeCount);        // whatever the height
    if (pixelCount > INT32_MAX / 3) {
        raiseOutcome(core::fail(core::Status::BmpTooLarge, width, absHeight));
        return nullptr;
    }
    SampleRows samples(width, absHeight, info.value[kInfoHeight] > 0);
    if (samples.create() < 0) return nullptr;
    Ref seeked = callMethod(stream, names.seek, {info.pixelOffset.get()});
    if (!seeked || readRows(stream, width, absHeight, samples) < 0) return nullptr;
    Ref meta = Ref::steal(Py_BuildValue("{sOsOsOsO}", "xppm", info.field[kXPpm].get(), "yppm",
                                        info.field[kYPpm].get(), "clrUsed", info.field[kClrUsed].get(),
                                        "clrImportant", info.field[kClrImportant].get()));
    if (!meta) return nullptr;
    return Py_BuildValue("(iLOiOOOO)", width, static_cast<long long>(absHeight), samples.pixels.get(), 3,
                         Py_None, Py_None, meta.get(), Py_None);
}

}  // namespace simg
