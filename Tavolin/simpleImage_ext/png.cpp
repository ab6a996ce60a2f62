#include "png.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "image.hpp"
#include "inflate.hpp"

#include "rows.hpp"

namespace simg {

namespace {

// ---------------------------------------------------------------------------
// Small helpers over Python values

Ref pyInt(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }

// obj == the literal bytes, with the host's equality for anything but exact bytes.
int equalsBytes(PyObject* obj, const char* literal, Py_ssize_t size) {
    if (PyBytes_CheckExact(obj))
        return PyBytes_GET_SIZE(obj) == size && std::memcmp(PyBytes_AS_STRING(obj), literal, size) == 0;
    Ref other = Ref::steal(PyBytes_FromStringAndSize(literal, size));
    return other ? PyObject_RichCompareBool(obj, other.get(), Py_EQ) : -1;
}

// The chunk CRC: crc32 of the type, continued over the data, masked to 32 bits.
Ref chunkCrc(PyObject* chunkType, PyObject* data) {
    Ref crc = callService(names.zlib, names.crc32, {chunkType});
    if (crc) crc = callService(names.zlib, names.crc32, {data, crc.get()});
    Ref mask = crc ? Ref::steal(PyLong_FromUnsignedLong(0xFFFFFFFFUL)) : Ref{};
    return mask ? Ref::steal(PyNumber_And(crc.get(), mask.get())) : Ref{};
}

PyObject* chunkEof(const char* field) {
    PyErr_Format(PyExc_ValueError, "Unexpected EOF while reading chunk %s", field);
    return nullptr;
}

// Whether len(obj) == n; -1 with an error when obj has no length.
int hasLength(PyObject* obj, long long n) {
    Py_ssize_t size = PyObject_Size(obj);
    return size < 0 ? -1 : size == n;
}

// ---------------------------------------------------------------------------
// _readChunk and _makeChunk

PyObject* readChunk(PyObject*, PyObject* const* args) {
    PyObject* stream = args[0];
    Ref lengthBytes = readFrom(stream, 4);
    if (!lengthBytes) return nullptr;
    Py_ssize_t got = PyObject_Size(lengthBytes.get());
    if (got < 0) return nullptr;
    if (got == 0) return Py_BuildValue("(y#y#)", "", Py_ssize_t{0}, "", Py_ssize_t{0});
    if (got != 4) return chunkEof("length");
    Ref length[1];
    if (unpackFields(names.u32be, lengthBytes.get(), 1, length) < 0) return nullptr;
    long long dataLength = PyLong_AsLongLong(length[0].get());
    if (dataLength == -1 && PyErr_Occurred()) return nullptr;

    Ref chunkType = readFrom(stream, 4);
    int ok = chunkType ? hasLength(chunkType.get(), 4) : -1;
    if (ok <= 0) return ok < 0 ? nullptr : chunkEof("type");
    Ref data = callMethod(stream, names.read, {length[0].get()});
    ok = data ? hasLength(data.get(), dataLength) : -1;
    if (ok <= 0) return ok < 0 ? nullptr : chunkEof("data");
    Ref crcBytes = readFrom(stream, 4);
    ok = crcBytes ? hasLength(crcBytes.get(), 4) : -1;
    if (ok <= 0) return ok < 0 ? nullptr : chunkEof("CRC");

    Ref actual = chunkCrc(chunkType.get(), data.get());
    Ref expected[1];
    if (!actual || unpackFields(names.u32be, crcBytes.get(), 1, expected) < 0) return nullptr;
    int differs = PyObject_RichCompareBool(actual.get(), expected[0].get(), Py_NE);
    if (differs < 0) return nullptr;
    if (differs) {
        PyErr_SetString(PyExc_ValueError, "Corrupted PNG chunk detected");
        return nullptr;
    }
    return PyTuple_Pack(2, chunkType.get(), data.get());
}

PyObject* makeChunk(PyObject*, PyObject* const* args) {
    PyObject* chunkType = args[0];
    PyObject* data = args[1];
    if (requireExactType(chunkType, &PyBytes_Type, "chunkType", false) < 0 ||
        requireExactType(data, &PyBytes_Type, "data", false) < 0)
        return nullptr;
    Ref dataLength = pyInt(PyBytes_GET_SIZE(data));
    Ref length = dataLength ? callService(names.struct_, names.pack, {names.u32be, dataLength.get()})
                            : Ref{};
    Ref crc = length ? chunkCrc(chunkType, data) : Ref{};
    Ref crcValue = crc ? callService(names.struct_, names.pack, {names.u32be, crc.get()}) : Ref{};
    if (!crcValue) return nullptr;
    // length + chunkType + data + crcValue
    Ref chunk = Ref::steal(PyNumber_Add(length.get(), chunkType));
    for (PyObject* part : {data, crcValue.get()}) {
        if (chunk) chunk = Ref::steal(PyNumber_Add(chunk.get(), part));
    }
    return chunk.release();
}

const char* const kStreamParams[] = {"stream"};
const char* const kMakeChunkParams[] = {"chunkType", "data"};
const Annotation kReadChunkAnnotations[] = {{"return", "Tuple[bytes, bytes]"}};
const Annotation kMakeChunkAnnotations[] = {
    {"chunkType", "bytes"}, {"data", "bytes"}, {"return", "bytes"}};

// ---------------------------------------------------------------------------
// Decoder

// IHDR fields in file order; -1 until an IHDR has been read.
enum HeaderField { kHdrWidth, kHdrHeight, kBitDepth, kColorType, kCompression, kFilterMethod, kInterlace, kHeaderFields };

int validateHeader(const std::int32_t* header) {
    for (int i = 0; i < kHeaderFields; ++i) {
        if (header[i] == -1) {
            PyErr_SetString(PyExc_ValueError, "Incomplete PNG header information");
            return -1;
        }
    }
    const char* refusal = nullptr;
    if (header[kBitDepth] != 8) {
        refusal = "Only 8-bit PNG images are supported";
    } else if (header[kColorType] != 2 && header[kColorType] != 6) {
        refusal = "Only RGB/RGBA PNG images are supported";
    } else if (header[kCompression] != 0 || header[kFilterMethod] != 0 || header[kInterlace] != 0) {
        refusal = "Unsupported PNG configuration (compression/filter/interlace)";
    }
    if (refusal) {
        PyErr_SetString(PyExc_ValueError, refusal);
        return -1;
    }
    return 0;
}

// Reads chunks until IEND or the end of the stream: fills the header fields,
// the IDAT payloads and the retained chunk records.
int readChunks(PyObject* stream, std::int32_t* header, PyObject* idat, PyObject* records) {
    for (;;) {
        Ref reader = lookupGlobal(names.readChunk);
        Ref result = reader ? Ref::steal(PyObject_CallOneArg(reader.get(), stream)) : Ref{};
        Ref chunk[2];
        if (!result || unpackExactly(result.get(), 2, chunk) < 0) return -1;
        PyObject* chunkType = chunk[0].get();
        PyObject* data = chunk[1].get();
        int end = equalsBytes(chunkType, "", 0);
        if (end) return end < 0 ? -1 : 0;

        int isIhdr = equalsBytes(chunkType, "IHDR", 4);
        if (isIhdr < 0) return -1;
        if (isIhdr) {
            Ref fields[kHeaderFields];
            if (unpackFields(names.ihdrFormat, data, kHeaderFields, fields) < 0) return -1;
            for (int i = 0; i < kHeaderFields; ++i) {
                if (toInt32(fields[i].get(), &header[i]) < 0) return -1;
            }
        }
        int isIdat = equalsBytes(chunkType, "IDAT", 4);
        Py_ssize_t length = isIdat < 0 ? -1 : PyObject_Size(data);
        if (length < 0) return -1;
        if (isIdat && PyList_Append(idat, data) < 0) return -1;
        Ref record = Ref::steal(Py_BuildValue("(OOn)", chunkType, isIdat ? Py_None : data, length));
        if (!record || PyList_Append(records, record.get()) < 0) return -1;
        int isIend = equalsBytes(chunkType, "IEND", 4);
        if (isIend) return isIend < 0 ? -1 : 0;
    }
}

// Receives the inflated scanline stream row by row: each row is unfiltered
// and scattered into the sample buffer and alpha plane as soon as it is
// complete, keeping only the previous and the current row. Bytes beyond the
// last row go to a small scratch window and are only counted, so a stream
// that inflates far beyond the image never takes more memory than the image.
class RowSink final : public InflateSink {
public:
    RowSink(std::int32_t width, std::int32_t height, int bytesPerPixel, std::uint8_t* pixels,
            std::uint8_t* alpha, std::uint8_t* filterTypes)
        : width_(width),
          height_(height),
          bytesPerPixel_(bytesPerPixel),
          rowLength_(static_cast<std::size_t>(width) * bytesPerPixel),
          pixels_(pixels),
          alpha_(alpha),
          filterTypes_(filterTypes) {}

    // Allocates the row buffers (none for an image without rows). 0 or -1.
    int allocate() {
        if (height_ == 0) return 0;
        return row_.allocate(rowLength_ + 1) < 0 || prevRow_.allocate(rowLength_, true) < 0 ||
                       recon_.allocate(rowLength_) < 0
                   ? -1
                   : 0;
    }

    std::span<std::uint8_t> room() override {
        if (y_ < height_) return {row_.data() + filled_, row_.size() - filled_};
        return scratch_;
    }

    void filled(std::size_t count) override {
        if (y_ >= height_) return;
        filled_ += count;
        if (filled_ < row_.size()) return;
        finishRow();
        filled_ = 0;
        ++y_;
    }

    // The first filter type above 4, or -1. Rows after it are not decoded.
    int unsupportedFilter() const { return unsupportedFilter_; }

private:
    void finishRow() {
        const std::uint8_t filterType = row_.data()[0];
        filterTypes_[y_] = filterType;
        if (unsupportedFilter_ >= 0) return;
        if (filterType > 4) {
            unsupportedFilter_ = filterType;
            return;
        }
        rows::applyPngFilter(filterType, row_.data() + 1, prevRow_.data(), recon_.data(), rowLength_,
                             bytesPerPixel_);
        const std::size_t first = static_cast<std::size_t>(y_) * width_;
        rows::scatterPixels(recon_.data(), width_, bytesPerPixel_, pixels_ + first * 3,
                            alpha_ ? alpha_ + first : nullptr);
        prevRow_.swap(recon_);
    }

    const std::int32_t width_, height_;
    const int bytesPerPixel_;
    const std::size_t rowLength_;
    std::uint8_t* const pixels_;
    std::uint8_t* const alpha_;
    std::uint8_t* const filterTypes_;
    ByteBuffer row_, prevRow_, recon_;
    std::int32_t y_ = 0;
    std::size_t filled_ = 0;
    int unsupportedFilter_ = -1;
    std::uint8_t scratch_[1 << 16];
};

// Hands bytes inflated elsewhere to the sink, as inflation would.
void feed(InflateSink& sink, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        std::span<std::uint8_t> room = sink.room();
        const std::size_t count = std::min(room.size(), length);
        std::memcpy(room.data(), data, count);
        sink.filled(count);
        data += count;
        length -= count;
    }
}

// Inflates the IDAT payloads, in file order, into the sink and returns the
// inflated length. With the standard zlib module this runs natively with
// bounded memory; a zlib bound on the module in its place is called as it is,
// on the joined payloads.
std::int64_t inflateImageData(PyObject* idat, InflateSink& sink) {
    Ref zlib = lookupGlobal(names.zlib);
    int native = zlib ? nativeInflateApplies(zlib.get()) : -1;
    if (native < 0) return -1;
    if (native) {
        // The payloads are bytes objects from the chunk reader, or whatever
        // a replaced reader returned; views keep them readable meanwhile.
        const Py_ssize_t count = PyList_GET_SIZE(idat);
        std::unique_ptr<ByteView[]> views(new (std::nothrow) ByteView[count]);
        std::unique_ptr<std::span<const std::uint8_t>[]> pieces(
            new (std::nothrow) std::span<const std::uint8_t>[count]);
        if (!views || !pieces) {
            PyErr_NoMemory();
            return -1;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (views[i].acquire(PyList_GET_ITEM(idat, i)) < 0) return -1;
            pieces[i] = {views[i].data(), static_cast<std::size_t>(views[i].size())};
        }
        return inflateStream({pieces.get(), static_cast<std::size_t>(count)}, sink);
    }
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref joined = empty ? Ref::steal(_PyBytes_Join(empty.get(), idat)) : Ref{};
    Ref raw = joined ? Ref::steal(PyObject_CallMethodOneArg(zlib.get(), names.decompress, joined.get()))
                     : Ref{};
    // The length that counts is that of the bytes actually handed over, so
    // an object whose len() disagrees with its buffer cannot leave rows unset.
    ByteView view;
    if (!raw || view.acquire(raw.get()) < 0) return -1;
    feed(sink, view.data(), view.size());
    return view.size();
}

std::uint8_t* bytearrayData(PyObject* obj) {
    return reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(obj));
}

// ---------------------------------------------------------------------------
// Encoders

// Checks len(pixels) and len(alpha) against the dimensions, as both PNG
// writers do before anything else.
int checkImageLengths(std::int32_t width, std::int32_t height, PyObject* pixels, PyObject* alpha) {
    std::int32_t samples, area;
    if (imageSizes(width, height, &samples, &area) < 0) return -1;
    Py_ssize_t n = PyObject_Size(pixels);
    if (n < 0) return -1;
    if (n != samples) {
        PyErr_SetString(PyExc_ValueError, kPixelLengthMismatch);
        return -1;
    }
    if (alpha == Py_None) return 0;
    if ((n = PyObject_Size(alpha)) < 0) return -1;
    if (n != area) {
        PyErr_SetString(PyExc_ValueError, kAlphaLengthMismatch);
        return -1;
    }
    return 0;
}

// The sample buffer the encoders read: pixels itself when it is a bytearray
// (or a subclass), otherwise a bytearray copy of it.
Ref pixelBuffer(PyObject* pixels) {
    return PyByteArray_Check(pixels) ? Ref::borrow(pixels) : Ref::steal(PyByteArray_FromObject(pixels));
}

// A view that must hold at least `needed` bytes. The lengths were checked with
// len(), but an object may report a length its buffer does not have (a
// subclass overriding __len__); the row loops read `needed` bytes, so a
// shorter buffer is refused with the same message instead of being overrun.
int requireBytes(const ByteView& view, std::int64_t needed, const char* mismatch) {
    if (view.size() >= needed) return 0;
    PyErr_SetString(PyExc_ValueError, mismatch);
    return -1;
}

// The scanline stream: per row, its filter type byte, then the row filtered
// with that type (0 for every row when filterTypes is None).
Ref buildScanlines(std::int32_t width, std::int32_t height, PyObject* pixBuf, PyObject* alphaObj,
                   PyObject* filterTypes) {
    const bool hasAlpha = alphaObj != Py_None;
    const int bytesPerPixel = hasAlpha ? 4 : 3;
    const std::int64_t rowLength = std::int64_t{width} * bytesPerPixel;
    if (rowLength < 0) {
        PyErr_SetString(PyExc_ValueError, "negative count");
        return {};
    }
    ByteView pixels, alpha, filters;
    const std::int64_t area = std::int64_t{width} * std::max(height, 0);
    if (pixels.acquireWritableBytes(pixBuf) < 0 ||
        requireBytes(pixels, area * 3, kPixelLengthMismatch) < 0)
        return {};
    if (hasAlpha && (alpha.acquireWritableBytes(alphaObj) < 0 ||
                     requireBytes(alpha, area, kAlphaLengthMismatch) < 0))
        return {};
    const bool hasFilters = filterTypes != Py_None;
    if (hasFilters) {
        Py_ssize_t n = PyObject_Size(filterTypes);
        if (n < 0) return {};
        if (n != height) {
            PyErr_SetString(PyExc_ValueError, kFilterCountMismatch);
            return {};
        }
        if (filters.acquireWritableBytes(filterTypes) < 0 ||
            requireBytes(filters, height, kFilterCountMismatch) < 0)
            return {};
    }
    if (height < 1) return Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));

    ByteBuffer rowBuf, prevRow;
    if (rowBuf.allocate(rowLength) < 0 || prevRow.allocate(rowLength, true) < 0) return {};
    Ref raw = Ref::steal(PyBytes_FromStringAndSize(nullptr, height * (rowLength + 1)));
    if (!raw) return {};
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw.get()));
    for (std::int32_t y = 0; y < height; ++y) {
        const std::size_t first = static_cast<std::size_t>(y) * width;
        rows::gatherPixels(pixels.data() + first * 3, hasAlpha ? alpha.data() + first : nullptr, width,
                           rowBuf.data());
        const std::uint8_t filterType = hasFilters ? filters.data()[y] : 0;
        if (filterType > 4) {
            PyErr_Format(PyExc_ValueError, "Unsupported PNG filter: %d", filterType);
            return {};
        }
        *out++ = filterType;
        rows::filterRow(filterType, rowBuf.data(), prevRow.data(), out, rowLength, bytesPerPixel);
        out += rowLength;
        rowBuf.swap(prevRow);  // this row is the next row's "up"
    }
    return raw;
}

Ref openForWriting(PyObject* path) {
    Ref open = builtin(names.open);
    PyObject* args[] = {path, names.modeWrite};
    return open ? Ref::steal(PyObject_Vectorcall(open.get(), args, 2, nullptr)) : Ref{};
}

int writeTo(PyObject* file, PyObject* data) { return callMethod(file, names.write, {data}) ? 0 : -1; }

// The module's _makeChunk(type, data), looked up at the moment of the call.
Ref makeChunkWith(const char* chunkType, PyObject* data) {
    Ref make = lookupGlobal(names.makeChunk);
    Ref type = make ? Ref::steal(PyBytes_FromStringAndSize(chunkType, 4)) : Ref{};
    if (!type) return {};
    PyObject* args[] = {type.get(), data};
    return Ref::steal(PyObject_Vectorcall(make.get(), args, 2, nullptr));
}

// The dimensions of a writer call, converted to 32-bit integers.
int convertDimensions(PyObject* const* args, std::int32_t* width, std::int32_t* height) {
    return toInt32(args[1], width) < 0 || toInt32(args[2], height) < 0 ? -1 : 0;
}

// Shared by both PNG writers: length checks, scanlines, one zlib stream.
Ref compressImage(std::int32_t width, std::int32_t height, PyObject* pixels, PyObject* alpha,
                  PyObject* filterTypes) {
    Ref pixBuf = pixelBuffer(pixels);
    Ref raw = pixBuf ? buildScanlines(width, height, pixBuf.get(), alpha, filterTypes) : Ref{};
    return raw ? callService(names.zlib, names.compress, {raw.get()}) : Ref{};
}

enum WritePngArg { kPath, kWidthArg, kHeightArg, kPixelsArg, kAlphaArg, kFiltersOrChunksArg };

PyObject* writePng(PyObject*, PyObject* const* args) {
    std::int32_t width, height;
    if (convertDimensions(args, &width, &height) < 0 ||
        checkImageLengths(width, height, args[kPixelsArg], args[kAlphaArg]) < 0)
        return nullptr;
    Ref w = pyInt(width), h = pyInt(height), depth = pyInt(8), zero = pyInt(0);
    Ref colorType = pyInt(args[kAlphaArg] == Py_None ? 2 : 6);
    if (!w || !h || !depth || !zero || !colorType) return nullptr;
    Ref ihdr = callService(names.struct_, names.pack,
                           {names.ihdrFormat, w.get(), h.get(), depth.get(), colorType.get(),
                            zero.get(), zero.get(), zero.get()});
    if (!ihdr) return nullptr;
    Ref compressed = compressImage(width, height, args[kPixelsArg], args[kAlphaArg], args[5]);
    Ref file = compressed ? openForWriting(args[kPath]) : Ref{};
    if (!file) return nullptr;
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty) return nullptr;
    return withContext(file.get(), [&](PyObject* out) -> Ref {
               Ref signature = lookupGlobal(names.PNG_SIGNATURE);
               if (!signature || writeTo(out, signature.get()) < 0) return {};
               const std::pair<const char*, PyObject*> chunks[] = {
                   {"IHDR", ihdr.get()}, {"IDAT", compressed.get()}, {"IEND", empty.get()}};
               for (const auto& [type, data] : chunks) {
                   Ref chunk = makeChunkWith(type, data);
                   if (!chunk || writeTo(out, chunk.get()) < 0) return {};
               }
               return Ref::borrow(Py_None);
           })
        .release();
}

// ---------------------------------------------------------------------------
// IDAT payload splitting

PyObject* splitIdatPayload(PyObject*, PyObject* const* args) {
    PyObject* data = args[0];
    PyObject* lengths = args[1];
    if (requireExactType(data, &PyBytes_Type, "data", true) < 0 ||
        requireExactType(lengths, &PyList_Type, "lengths", true) < 0)
        return nullptr;
    const Py_ssize_t total = PyObject_Size(data);
    if (total < 0) return nullptr;
    const Py_ssize_t count = PyObject_Size(lengths);
    if (count < 0) return nullptr;

    Ref parts = Ref::steal(PyList_New(0));
    Ref zero = pyInt(0);
    if (!parts || !zero) return nullptr;
    Py_ssize_t offset = 0;
    // Appends data[offset : offset + take]; take is any object usable as a
    // slice bound, as the caller's sizes may be.
    auto cut = [&](PyObject* take) -> int {
        Ref start = pyInt(offset);
        Ref stop = start ? Ref::steal(PyNumber_Add(start.get(), take)) : Ref{};
        Ref bounds = stop ? Ref::steal(PySlice_New(start.get(), stop.get(), nullptr)) : Ref{};
        Ref piece = bounds ? Ref::steal(PyObject_GetItem(data, bounds.get())) : Ref{};
        if (!piece || PyList_Append(parts.get(), piece.get()) < 0) return -1;
        offset += PyBytes_GET_SIZE(piece.get());
        return 0;
    };
    for (Py_ssize_t idx = 0; idx < count; ++idx) {
        Ref length = Ref::steal(PyList_GetItemRef(lengths, idx));
        if (!length) return nullptr;
        if (offset >= total) break;
        int skip = PyObject_RichCompareBool(length.get(), zero.get(), Py_LE);
        if (skip < 0) return nullptr;
        if (skip) continue;
        Ref remaining = pyInt(total - offset);
        if (!remaining) return nullptr;
        Ref take;
        if (idx == count - 1) {
            take = std::move(remaining);  // the last size takes whatever is left
        } else {
            int shorter = PyObject_RichCompareBool(remaining.get(), length.get(), Py_LT);
            if (shorter < 0) return nullptr;
            take = shorter ? std::move(remaining) : std::move(length);
        }
        skip = PyObject_RichCompareBool(take.get(), zero.get(), Py_LE);
        if (skip < 0 || (!skip && cut(take.get()) < 0)) return nullptr;
    }
    if (offset < total) {
        Ref rest = pyInt(total - offset);
        if (!rest || cut(rest.get()) < 0) return nullptr;
    }
    return parts.release();
}

// ---------------------------------------------------------------------------
// Chunk-preserving re-encoder

// Writes one chunk field by field: length, type, data, CRC.
int writeChunk(PyObject* file, PyObject* chunkType, PyObject* data) {
    Py_ssize_t length = PyObject_Size(data);
    if (length < 0) return -1;
    if (static_cast<std::uint64_t>(length) > 0xFFFFFFFFULL) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        return -1;
    }
    const char lengthField[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                 static_cast<char>(length >> 8), static_cast<char>(length)};
    Ref lengthBytes = Ref::steal(PyBytes_FromStringAndSize(lengthField, 4));
    if (!lengthBytes || writeTo(file, lengthBytes.get()) < 0 || writeTo(file, chunkType) < 0 ||
        writeTo(file, data) < 0)
        return -1;
    Ref crc = chunkCrc(chunkType, data);
    Ref crcBytes = crc ? callService(names.struct_, names.pack, {names.u32be, crc.get()}) : Ref{};
    return crcBytes ? writeTo(file, crcBytes.get()) : -1;
}

int writeChunks(PyObject* file, PyObject* chunkType, PyObject* parts) {
    Ref iter = Ref::steal(PyObject_GetIter(parts));
    if (!iter) return -1;
    while (Ref part = Ref::steal(PyIter_Next(iter.get()))) {
        if (writeChunk(file, chunkType, part.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Calls fn(type, data, length) for every record of chunks, unpacked into three values.
template <class Fn>
int forEachRecord(PyObject* chunks, Fn fn) {
    Ref iter = Ref::steal(PyObject_GetIter(chunks));
    if (!iter) return -1;
    while (Ref record = Ref::steal(PyIter_Next(iter.get()))) {
        Ref item[3];
        if (unpackExactly(record.get(), 3, item) < 0) return -1;
        if (fn(item[0].get(), item[1].get(), item[2].get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* writePngWithChunks(PyObject*, PyObject* const* args) {
    std::int32_t width, height;
    if (convertDimensions(args, &width, &height) < 0) return nullptr;
    PyObject* chunks = args[kFiltersOrChunksArg];
    int hasChunks = PyObject_IsTrue(chunks);
    if (hasChunks < 0) return nullptr;
    if (!hasChunks) {
        Ref writer = lookupGlobal(names.writePng);
        Ref w = pyInt(width), h = pyInt(height);
        if (!writer || !w || !h) return nullptr;
        PyObject* callArgs[] = {args[kPath], w.get(), h.get(), args[kPixelsArg], args[kAlphaArg], args[6]};
        Ref done = Ref::steal(PyObject_Vectorcall(writer.get(), callArgs, 6, nullptr));
        return done ? Py_NewRef(Py_None) : nullptr;
    }
    if (checkImageLengths(width, height, args[kPixelsArg], args[kAlphaArg]) < 0) return nullptr;
    Ref compressed = compressImage(width, height, args[kPixelsArg], args[kAlphaArg], args[6]);
    // The records are walked twice (IDAT sizes now, chunks while writing). Taken
    // into a list once, so that a one-shot iterable still yields every record
    // on the second walk instead of a file without its chunks.
    Ref records = compressed ? Ref::steal(PySequence_List(chunks)) : Ref{};
    Ref lengths = records ? Ref::steal(PyList_New(0)) : Ref{};
    if (!lengths) return nullptr;
    int collected = forEachRecord(records.get(), [&](PyObject* type, PyObject*, PyObject* length) {
        int isIdat = equalsBytes(type, "IDAT", 4);
        return isIdat <= 0 ? isIdat : PyList_Append(lengths.get(), length);
    });
    if (collected < 0) return nullptr;
    Ref split = lookupGlobal(names.splitIdatPayload);
    PyObject* splitArgs[] = {compressed.get(), lengths.get()};
    Ref parts = split ? Ref::steal(PyObject_Vectorcall(split.get(), splitArgs, 2, nullptr)) : Ref{};
    int nonEmpty = parts ? PyObject_IsTrue(parts.get()) : -1;
    if (nonEmpty < 0) return nullptr;
    if (!nonEmpty && !(parts = Ref::steal(PyList_New(1)))) return nullptr;
    if (!nonEmpty) PyList_SET_ITEM(parts.get(), 0, Py_NewRef(compressed.get()));

    Ref idatType = Ref::steal(PyBytes_FromStringAndSize("IDAT", 4));
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref file = idatType && empty ? openForWriting(args[kPath]) : Ref{};
    if (!file) return nullptr;
    return withContext(file.get(), [&](PyObject* out) -> Ref {
               Ref signature = lookupGlobal(names.PNG_SIGNATURE);
               if (!signature || writeTo(out, signature.get()) < 0) return {};
               bool idatWritten = false;
               int ok = forEachRecord(records.get(), [&](PyObject* type, PyObject* data, PyObject*) {
                   int isIdat = equalsBytes(type, "IDAT", 4);
                   if (isIdat < 0) return -1;
                   if (!isIdat) return writeChunk(out, type, data == Py_None ? empty.get() : data);
                   if (idatWritten) return 0;
                   idatWritten = true;
                   return writeChunks(out, idatType.get(), parts.get());
               });
               if (ok < 0 || (!idatWritten && writeChunks(out, idatType.get(), parts.get()) < 0))
                   return {};
               return Ref::borrow(Py_None);
           })
        .release();
}

const char* const kWritePngParams[] = {"path", "width", "height", "pixels", "alpha", "filter_types"};
const char* const kWithChunksParams[] = {"path",  "width",  "height",      "pixels",
                                         "alpha", "chunks", "filter_types"};
const char* const kSplitParams[] = {"data", "lengths"};
const Annotation kReturnsNone[] = {{"return", "None"}};

}  // namespace

const FunctionSpec kWritePngSpec = {
    "_writePng", {"_writePng", kWritePngParams, 6, 4}, Receiver::None, nullptr, kReturnsNone, 1,
    "Write a new PNG file: signature, IHDR, one IDAT and IEND, each row filtered with its "
    "filter type from filter_types (0 when None).",
    writePng};

const FunctionSpec kSplitIdatPayloadSpec = {
    "_split_idat_payload", {"_split_idat_payload", kSplitParams, 2, 2}, Receiver::None, nullptr,
    nullptr, 0, "Cut data into consecutive pieces whose sizes follow lengths.", splitIdatPayload};

const FunctionSpec kWritePngWithChunksSpec = {
    "_writePngWithChunks", {"_writePngWithChunks", kWithChunksParams, 7, 6}, Receiver::None, nullptr,
    nullptr, 0,
    "Write a PNG file with the retained chunks in their order, the image data compressed anew "
    "and cut to the retained IDAT sizes.",
    writePngWithChunks};

const FunctionSpec kReadChunkSpec = {
    "_readChunk", {"_readChunk", kStreamParams, 1, 1}, Receiver::None, nullptr,
    kReadChunkAnnotations, 1,
    "Read one PNG chunk from stream, check its CRC and return (chunkType, data); "
    "(b'', b'') at the end of the stream.",
    readChunk};

const FunctionSpec kMakeChunkSpec = {
    "_makeChunk", {"_makeChunk", kMakeChunkParams, 2, 2}, Receiver::None, nullptr,
    kMakeChunkAnnotations, 3, "Return the bytes of one PNG chunk: length, type, data and CRC.",
    makeChunk};

PyObject* loadPng(PyObject* stream) {
    Ref signature = readFrom(stream, 8);
    Ref expected = signature ? lookupGlobal(names.PNG_SIGNATURE) : Ref{};
    int differs = expected ? PyObject_RichCompareBool(signature.get(), expected.get(), Py_NE) : -1;
    if (differs < 0) return nullptr;
    if (differs) {
        PyErr_SetString(PyExc_ValueError, "Unsupported PNG signature");
        return nullptr;
    }

    std::int32_t header[kHeaderFields] = {-1, -1, -1, -1, -1, -1, -1};
    Ref idat = Ref::steal(PyList_New(0));
    Ref records = Ref::steal(PyList_New(0));
    if (!idat || !records || readChunks(stream, header, idat.get(), records.get()) < 0) return nullptr;
    if (validateHeader(header) < 0) return nullptr;

    const std::int32_t width = header[kHdrWidth], height = header[kHdrHeight];
    const int bytesPerPixel = header[kColorType] == 6 ? 4 : 3;
    // Every size is formed in 64 bits from factors below 2**31, so none of the
    // products can overflow before it is compared with the 32-bit limit; the
    // image is refused before anything of its size is allocated or inflated.
    const std::int64_t rowLength = std::int64_t{width} * bytesPerPixel;
    const std::int64_t pixelCount = std::int64_t{width} * height;
    if (rowLength >= INT32_MAX || pixelCount > INT32_MAX / 3 || height * (rowLength + 1) > INT32_MAX) {
        PyErr_Format(PyExc_ValueError,
                     "PNG image dimensions %d x %d are too large: at most 2147483647 bytes of "
                     "image data are supported",
                     width, height);
        return nullptr;
    }
    const std::int64_t expectedLength = height * (rowLength + 1);
    const std::int64_t sampleCount = pixelCount * 3;

    Ref pixels = Ref::steal(PyByteArray_FromStringAndSize(nullptr, sampleCount));
    Ref alpha = bytesPerPixel == 4 ? Ref::steal(PyByteArray_FromStringAndSize(nullptr, sampleCount / 3))
                                   : Ref::borrow(Py_None);
    Ref filterTypes = Ref::steal(PyByteArray_FromStringAndSize(nullptr, height));
    if (!pixels || !alpha || !filterTypes) return nullptr;
    RowSink sink(width, height, bytesPerPixel, bytearrayData(pixels.get()),
                 bytesPerPixel == 4 ? bytearrayData(alpha.get()) : nullptr,
                 bytearrayData(filterTypes.get()));
    if (sink.allocate() < 0) return nullptr;
    const std::int64_t inflated = inflateImageData(idat.get(), sink);
    if (inflated < 0) return nullptr;
    if (inflated != expectedLength) {
        PyErr_SetString(PyExc_ValueError, "Malformed PNG image data");
        return nullptr;
    }
    if (sink.unsupportedFilter() >= 0) {
        PyErr_Format(PyExc_ValueError, "Unsupported PNG filter: %d", sink.unsupportedFilter());
        return nullptr;
    }
    return Py_BuildValue("(iiOiOOOO)", width, height, pixels.get(), bytesPerPixel, alpha.get(),
                         records.get(), Py_None, filterTypes.get());
}

}  // namespace simg
