// The PNG writers: _writePng (a new file of the image), _writePngWithChunks
// (the retained chunks in their order around new image data) and
// _split_idat_payload. The whole file is produced in memory, then written.
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/png_encode.hpp"
#include "image.hpp"
#include "output.hpp"
#include "png.hpp"
#include "png_common.hpp"

namespace simg {

namespace {

using namespace png;
using core::Byte;
using core::ByteSpan;

// ---------------------------------------------------------------------------
// Encoders: gathering the image

// What both PNG writers encode, gathered and held for the call: the sample
// buffer (the caller's bytearray or a copy) and views of every buffer read.
// The filter types are copied as they are checked: the rows are filtered with
// the lock released, and a type another thread changed after the check would
// reach the file unchecked.
struct ImageInputs {
    Ref pixelBuffer;
    ByteView pixels, alpha;
    std::vector<std::uint8_t> filterTypes;
    core::ScanlineSource source;
};

// Checks len(pixels) and len(alpha) against the dimensions, as both PNG
// writers do before anything else.
int checkImageLengths(std::int32_t width, std::int32_t height, PyObject* pixels, PyObject* alpha) {
    std::int32_t samples, area;
    if (imageSizes(width, height, &samples, &area) < 0) return -1;
    Py_ssize_t n = PyObject_Size(pixels);
    if (n < 0) return -1;
    if (n != samples) return raise(core::Status::PixelLengthMismatch), -1;
    if (alpha == Py_None) return 0;
    if ((n = PyObject_Size(alpha)) < 0) return -1;
    if (n != area) return raise(core::Status::AlphaLengthMismatch), -1;
    return 0;
}

// A view that must hold at least `needed` bytes: an object may report a
// length its buffer does not have, and the row loops read `needed` bytes.
int requireBytes(const ByteView& view, std::int64_t needed, core::Status mismatch) {
    return view.size() >= needed ? 0 : (raise(mismatch), -1);
}

// The scanline builder's inputs, in its order: sample buffer, alpha view,
// filter count and view, filter values.
int gatherImage(std::int32_t width, std::int32_t height, PyObject* pixels, PyObject* alpha,
                PyObject* filterTypes, ImageInputs* in) {
    in->pixelBuffer =
        PyByteArray_Check(pixels) ? Ref::borrow(pixels) : Ref::steal(PyByteArray_FromObject(pixels));
    if (!in->pixelBuffer) return -1;
    const bool hasAlpha = alpha != Py_None;
    if (std::int64_t{width} * (hasAlpha ? 4 : 3) < 0) return raise(core::Status::NegativeCount), -1;
    const std::int64_t area = std::int64_t{width} * std::max(height, 0);
    if (in->pixels.acquireWritableBytes(in->pixelBuffer.get()) < 0 ||
        requireBytes(in->pixels, area * 3, core::Status::PixelLengthMismatch) < 0)
        return -1;
    if (hasAlpha && (in->alpha.acquireWritableBytes(alpha) < 0 ||
                     requireBytes(in->alpha, area, core::Status::AlphaLengthMismatch) < 0))
        return -1;
    if (filterTypes != Py_None) {
        Py_ssize_t n = PyObject_Size(filterTypes);
        if (n < 0) return -1;
        if (n != height) return raise(core::Status::FilterCountMismatch), -1;
        ByteView filters;
        if (filters.acquireWritableBytes(filterTypes) < 0 ||
            requireBytes(filters, height, core::Status::FilterCountMismatch) < 0)
            return -1;
        in->filterTypes.assign(filters.data(), filters.data() + height);
    }
    in->source = {width, height, in->pixels.data(), hasAlpha ? in->alpha.data() : nullptr,
                  filterTypes != Py_None ? in->filterTypes.data() : nullptr};
    core::Outcome checked = core::checkFilterTypes(in->source);
    return checked.ok() ? 0 : (raiseOutcome(checked), -1);
}

// The image's zlib stream: zlib.compress of its scanline stream. Native
// (band by band, lock released) while the module's zlib.compress is the
// interpreter's own: the stream then stays in `native` until a caller needs it
// as a Python object. Otherwise the function bound there makes `object`.
struct Compressed {
    core::Bytes native;  // `lead` bytes of room for what comes before, then the stream
    std::size_t lead = 0;
    Ref object;

    bool isNative() const { return !object; }
    ByteSpan span() const { return {native.data() + lead, native.size() - lead}; }
    // The stream as a bytes object (made once; the native copy is let go).
    PyObject* get() {
        if (!object && (object = newBytes(span()))) native = core::Bytes();
        return object.get();
    }
};

// `lead`: the bytes expected in front of the stream in the file (a native
// stream is deflated that far into its buffer, so that framing it in place
// moves nothing when the guess holds).
int compressImage(std::int32_t width, std::int32_t height, PyObject* pixels, PyObject* alpha,
                  PyObject* filterTypes, Compressed* out, std::size_t lead = 0) {
    ImageInputs in;
    if (gatherImage(width, height, pixels, alpha, filterTypes, &in) < 0) return -1;
    const bool native = isOriginal(Service::Compress);
    core::Bytes scanlines;
    core::Outcome outcome;
    SignalCheck signals;
    {
        Unlocked unlocked(in.pixels.size() >= kUnlockThreshold);
        signals.unlockWith(&unlocked);
        out->lead = native ? lead : 0;
        outcome = native ? core::compressScanlines(in.source, &out->native, out->lead, &signals)
                         : core::buildScanlines(in.source, &scanlines, &signals);
        signals.unlockWith(nullptr);
    }
    if (!outcome.ok() || signals.raised()) return signals.raiseFor(outcome);
    // Ctrl-C during the work is honoured before anything is produced from it
    // (the work checks every few milliseconds, this covers its last moments).
    if (PyErr_CheckSignals() < 0) return -1;
    if (native) return 0;
    Ref stream = newBytes({scanlines.data(), scanlines.size()});
    out->object = stream ? callService(names.zlib, names.compress, {stream.get()}) : Ref{};
    return out->object ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Writers: the whole file is produced in memory, then written

// Whether a chunk may be framed natively: the module's struct.pack and
// zlib.crc32 are the interpreter's own and type and data are bytes.
bool frameNatively(PyObject* chunkType, PyObject* data) {
    return PyBytes_CheckExact(chunkType) && PyBytes_CheckExact(data) && isOriginal(Service::Pack) &&
           isOriginal(Service::Crc32);
}

// Appends the native stream as chunks of type `chunkType` cut to `sizes`,
// framed in the stream's own buffer, which then becomes the file's: the file
// so far is copied in front of the chunks and the stream is not held twice.
// The stream is used up.
int appendFramedStream(FileImage& file, ByteSpan chunkType, Compressed& stream,
                       std::span<const std::size_t> sizes) {
    core::Bytes& bytes = file.bytes();
    Unlocked unlocked(stream.span().size() >= kUnlockThreshold);
    // Room for what usually follows the image data (an IEND chunk at least).
    constexpr std::size_t kSpare = 4096;
    if (!core::frameChunksInPlace(stream.native, stream.lead, {bytes.data(), bytes.size()}, chunkType, sizes,
                                  kSpare)) {
        Unlocked::Relock relock(unlocked);
        return PyErr_NoMemory(), -1;
    }
    bytes.swap(stream.native);
    stream.native = core::Bytes();
    return 0;
}

// Appends the module's _makeChunk(type, data), looked up at the moment of the
// call; the module's own runs natively on the stream itself.
int appendMadeChunk(FileImage& file, const char* chunkType, PyObject* data, Compressed* stream = nullptr) {
    Ref make = lookupGlobal(names.makeChunk);
    Ref type = make ? Ref::steal(PyBytes_FromStringAndSize(chunkType, 4)) : Ref{};
    if (!type) return -1;
    const bool own = isModuleFunction(make.get(), &kMakeChunkSpec);
    if (own && stream && stream->isNative() && isOriginal(Service::Pack) && isOriginal(Service::Crc32)) {
        const std::size_t whole[] = {stream->span().size()};
        return appendFramedStream(file, bytesSpan(type.get()), *stream, whole);
    }
    if (stream && !(data = stream->get())) return -1;
    PyObject* args[] = {type.get(), data};
    Ref chunk =
        Ref::steal(own ? makeChunk(nullptr, args) : PyObject_Vectorcall(make.get(), args, 2, nullptr));
    return chunk ? file.append(chunk.get()) : -1;
}

// The arguments of the PNG writers, by name.
struct WritePngArgs {
    PyObject *path, *width, *height, *pixels, *alpha, *filterTypes;
    explicit WritePngArgs(PyObject* const* a)
        : path(a[0]), width(a[1]), height(a[2]), pixels(a[3]), alpha(a[4]), filterTypes(a[5]) {}
};

struct WithChunksArgs {
    PyObject *path, *width, *height, *pixels, *alpha, *chunks, *filterTypes;
    explicit WithChunksArgs(PyObject* const* a)
        : path(a[0]), width(a[1]), height(a[2]), pixels(a[3]), alpha(a[4]), chunks(a[5]), filterTypes(a[6]) {}
};

int convertDimensions(PyObject* width, PyObject* height, std::int32_t* w, std::int32_t* h) {
    return toInt32(width, w) < 0 || toInt32(height, h) < 0 ? -1 : 0;
}

// The IHDR data of the image written: struct.pack(">IIBBBBB", width, height,
// 8, 6 with alpha else 2, 0, 0, 0).
Ref packHeader(std::int32_t width, std::int32_t height, bool hasAlpha) {
    Ref w = pyInt(width), h = pyInt(height), depth = pyInt(8), zero = pyInt(0);
    Ref colorType = pyInt(hasAlpha ? 6 : 2);
    if (!w || !h || !depth || !zero || !colorType) return {};
    return pack(names.ihdrFormat,
                {w.get(), h.get(), depth.get(), colorType.get(), zero.get(), zero.get(), zero.get()});
}

PyObject* writePng(PyObject*, PyObject* const* argv) {
    const WritePngArgs args(argv);
    std::int32_t width, height;
    if (convertDimensions(args.width, args.height, &width, &height) < 0 ||
        checkImageLengths(width, height, args.pixels, args.alpha) < 0)
        return nullptr;
    Ref ihdr = packHeader(width, height, args.alpha != Py_None);
    Compressed compressed;
    // Signature, IHDR chunk, IDAT length and type: as the module's own make them.
    constexpr std::size_t kLead = 8 + (12 + 13) + 8;
    if (!ihdr ||
        compressImage(width, height, args.pixels, args.alpha, args.filterTypes, &compressed, kLead) < 0)
        return nullptr;
    FileImage file;
    Ref signature = lookupGlobal(names.PNG_SIGNATURE);
    Ref empty = signature ? Ref::steal(PyBytes_FromStringAndSize(nullptr, 0)) : Ref{};
    if (!empty || file.append(signature.get()) < 0 || appendMadeChunk(file, "IHDR", ihdr.get()) < 0 ||
        appendMadeChunk(file, "IDAT", nullptr, &compressed) < 0 ||
        appendMadeChunk(file, "IEND", empty.get()) < 0 || writeWholeFile(args.path, file) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// IDAT payload splitting

struct SplitArgs {
    PyObject *data, *lengths;
    explicit SplitArgs(PyObject* const* a) : data(a[0]), lengths(a[1]) {}
};

// Appends consecutive slices of data to a list of pieces.
class PayloadCutter {
public:
    explicit PayloadCutter(PyObject* data) : data_(data), parts(Ref::steal(PyList_New(0))) {}

    Py_ssize_t offset() const { return offset_; }

    // Appends data[offset : offset + take]; take is any object usable as a
    // slice bound, as the caller's sizes may be.
    int cut(PyObject* take) {
        Ref start = pyInt(offset_);
        Ref stop = start ? Ref::steal(PyNumber_Add(start.get(), take)) : Ref{};
        Ref bounds = stop ? Ref::steal(PySlice_New(start.get(), stop.get(), nullptr)) : Ref{};
        Ref piece = bounds ? Ref::steal(PyObject_GetItem(data_, bounds.get())) : Ref{};
        if (!piece || PyList_Append(parts.get(), piece.get()) < 0) return -1;
        offset_ += PyBytes_GET_SIZE(piece.get());
        return 0;
    }

private:
    PyObject* data_;
    Py_ssize_t offset_ = 0;

public:
    Ref parts;
};

// The size of the piece cut for a positive `length`: what is left for the
// last size, otherwise the smaller of the size and what is left.
Ref pieceSize(Ref length, Py_ssize_t remaining, bool last) {
    Ref left = pyInt(remaining);
    if (!left || last) return left;
    int shorter = PyObject_RichCompareBool(left.get(), length.get(), Py_LT);
    if (shorter < 0) return {};
    return shorter ? std::move(left) : std::move(length);
}

// Cuts one piece for lengths[idx]. Returns 1 when the payload is used up, 0
// to go on, -1 on an error.
int cutFor(PayloadCutter& cutter, PyObject* lengths, Py_ssize_t idx, Py_ssize_t count, Py_ssize_t total,
           PyObject* zero) {
    Ref length = Ref::steal(PyList_GetItemRef(lengths, idx));
    if (!length) return -1;
    if (cutter.offset() >= total) return 1;
    int skip = PyObject_RichCompareBool(length.get(), zero, Py_LE);
    if (skip) return skip < 0 ? -1 : 0;
    Ref take = pieceSize(std::move(length), total - cutter.offset(), idx == count - 1);
    skip = take ? PyObject_RichCompareBool(take.get(), zero, Py_LE) : -1;
    if (skip) return skip < 0 ? -1 : 0;
    return cutter.cut(take.get());
}

PyObject* splitIdatPayload(PyObject*, PyObject* const* argv) {
    const SplitArgs args(argv);
    if (requireExactType(args.data, &PyBytes_Type, "data", true) < 0 ||
        requireExactType(args.lengths, &PyList_Type, "lengths", true) < 0)
        return nullptr;
    const Py_ssize_t total = PyObject_Size(args.data);
    if (total < 0) return nullptr;
    const Py_ssize_t count = PyObject_Size(args.lengths);
    if (count < 0) return nullptr;
    PayloadCutter cutter(args.data);
    Ref zero = pyInt(0);
    if (!cutter.parts || !zero) return nullptr;
    for (Py_ssize_t idx = 0; idx < count; ++idx) {
        int done = cutFor(cutter, args.lengths, idx, count, total, zero.get());
        if (done) {
            if (done < 0) return nullptr;
            break;
        }
    }
    if (cutter.offset() < total) {
        Ref rest = pyInt(total - cutter.offset());
        if (!rest || cutter.cut(rest.get()) < 0) return nullptr;
    }
    return cutter.parts.release();
}

// ---------------------------------------------------------------------------
// Chunk-preserving re-encoder

// Appends one chunk field by field: length, type, data, CRC.
int appendChunk(FileImage& file, PyObject* chunkType, PyObject* data) {
    Py_ssize_t length = PyObject_Size(data);
    if (length < 0) return -1;
    if (static_cast<std::uint64_t>(length) > 0xFFFFFFFFULL) {
        PyErr_SetString(PyExc_OverflowError, "int too big to convert");
        return -1;
    }
    if (frameNatively(chunkType, data)) {
        Unlocked unlocked(length >= kUnlockThreshold);
        if (core::appendChunk(file.bytes(), bytesSpan(chunkType), bytesSpan(data))) return 0;
        Unlocked::Relock relock(unlocked);
        return PyErr_NoMemory(), -1;
    }
    core::Bytes field;
    if (!core::appendU32(field, static_cast<std::uint32_t>(length))) return PyErr_NoMemory(), -1;
    if (file.append(field.data(), field.size()) < 0 || file.append(chunkType) < 0 || file.append(data) < 0)
        return -1;
    Ref crc = chunkCrc(chunkType, data);
    Ref crcBytes = crc ? pack(names.u32be, {crc.get()}) : Ref{};
    return crcBytes ? file.append(crcBytes.get()) : -1;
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

// Hands the whole job to the module's _writePng (an empty chunk list).
PyObject* delegateToWritePng(const WithChunksArgs& args, std::int32_t width, std::int32_t height) {
    Ref writer = lookupGlobal(names.writePng);
    Ref w = pyInt(width), h = pyInt(height);
    if (!writer || !w || !h) return nullptr;
    PyObject* call[] = {args.path, w.get(), h.get(), args.pixels, args.alpha, args.filterTypes};
    Ref done = Ref::steal(PyObject_Vectorcall(writer.get(), call, 6, nullptr));
    return done ? Py_NewRef(Py_None) : nullptr;
}

// The new IDAT data: the compressed stream cut to the sizes of the retained
// IDAT records, as pieces of the native stream (sizes) while the module's own
// splitter would run on plain int sizes, otherwise as the list of bytes the
// module's _split_idat_payload returns.
struct IdatPieces {
    std::vector<std::size_t> sizes;
    Ref parts;
};

// The IDAT sizes as native integers, when every one is an exact int.
bool nativeLengths(PyObject* lengths, std::vector<long long>* out) {
    const Py_ssize_t count = PyList_GET_SIZE(lengths);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyList_GET_ITEM(lengths, i);
        int overflow;
        const long long value = PyLong_CheckExact(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
        if (!PyLong_CheckExact(item) || overflow) return false;
        out->push_back(value);
    }
    return true;
}

int splitToIdatSizes(Compressed& compressed, PyObject* records, IdatPieces* out) {
    Ref lengths = Ref::steal(PyList_New(0));
    if (!lengths) return -1;
    int collected = forEachRecord(records, [&](PyObject* type, PyObject*, PyObject* length) {
        int isIdat = equalsBytes(type, "IDAT", 4);
        return isIdat <= 0 ? isIdat : PyList_Append(lengths.get(), length);
    });
    Ref split = collected < 0 ? Ref{} : lookupGlobal(names.splitIdatPayload);
    if (!split) return -1;
    std::vector<long long> sizes;
    if (compressed.isNative() && isModuleFunction(split.get(), &kSplitIdatPayloadSpec) &&
        nativeLengths(lengths.get(), &sizes)) {
        out->sizes = core::idatPieceSizes(compressed.span().size(), sizes);
        if (out->sizes.empty()) out->sizes.push_back(compressed.span().size());
        return 0;
    }
    PyObject* splitArgs[] = {compressed.get(), lengths.get()};
    if (!splitArgs[0]) return -1;
    out->parts = Ref::steal(PyObject_Vectorcall(split.get(), splitArgs, 2, nullptr));
    int nonEmpty = out->parts ? PyObject_IsTrue(out->parts.get()) : -1;
    if (nonEmpty) return nonEmpty < 0 ? -1 : 0;
    out->parts = Ref::steal(PyList_New(1));
    if (out->parts) PyList_SET_ITEM(out->parts.get(), 0, Py_NewRef(compressed.get()));
    return out->parts ? 0 : -1;
}

// Appends one IDAT chunk per piece.
int appendIdat(FileImage& file, PyObject* idatType, Compressed& compressed, const IdatPieces& pieces) {
    if (!pieces.parts) return appendFramedStream(file, bytesSpan(idatType), compressed, pieces.sizes);
    Ref iter = Ref::steal(PyObject_GetIter(pieces.parts.get()));
    if (!iter) return -1;
    while (Ref part = Ref::steal(PyIter_Next(iter.get()))) {
        if (appendChunk(file, idatType, part.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// What the re-encoder writes besides the image data.
struct RecordsOut {
    std::int32_t width, height;
    bool hasAlpha;
};

// Signature, then every record in order, the new IDAT chunks at the place of
// the first IDAT record (or after the last record when there is none). An
// IHDR record is written with the header of the image being saved.
int appendRecords(FileImage& file, PyObject* records, Compressed& compressed, const IdatPieces& pieces,
                  const RecordsOut& image) {
    Ref idatType = Ref::steal(PyBytes_FromStringAndSize("IDAT", 4));
    Ref empty = idatType ? Ref::steal(PyBytes_FromStringAndSize(nullptr, 0)) : Ref{};
    Ref signature = empty ? lookupGlobal(names.PNG_SIGNATURE) : Ref{};
    if (!signature || file.append(signature.get()) < 0) return -1;
    bool idatWritten = false;
    int ok = forEachRecord(records, [&](PyObject* type, PyObject* data, PyObject*) {
        int isIdat = equalsBytes(type, "IDAT", 4);
        int isIhdr = isIdat ? 0 : equalsBytes(type, "IHDR", 4);
        if (isIdat < 0 || isIhdr < 0) return -1;
        if (isIhdr) {
            Ref header = packHeader(image.width, image.height, image.hasAlpha);
            return header ? appendChunk(file, type, header.get()) : -1;
        }
        if (!isIdat) return appendChunk(file, type, data == Py_None ? empty.get() : data);
        if (idatWritten) return 0;
        idatWritten = true;
        return appendIdat(file, idatType.get(), compressed, pieces);
    });
    if (ok < 0 || (!idatWritten && appendIdat(file, idatType.get(), compressed, pieces) < 0)) return -1;
    return 0;
}

PyObject* writePngWithChunks(PyObject*, PyObject* const* argv) {
    const WithChunksArgs args(argv);
    std::int32_t width, height;
    if (convertDimensions(args.width, args.height, &width, &height) < 0) return nullptr;
    int hasChunks = PyObject_IsTrue(args.chunks);
    if (hasChunks <= 0) return hasChunks < 0 ? nullptr : delegateToWritePng(args, width, height);
    Compressed compressed;
    if (checkImageLengths(width, height, args.pixels, args.alpha) < 0 ||
        compressImage(width, height, args.pixels, args.alpha, args.filterTypes, &compressed) < 0)
        return nullptr;
    // The records are walked twice (IDAT sizes now, chunks while writing). Taken
    // into a list once, so that a one-shot iterable still yields every record
    // on the second walk instead of a file without its chunks.
    Ref records = Ref::steal(PySequence_List(args.chunks));
    IdatPieces pieces;
    FileImage file;
    if (!records || splitToIdatSizes(compressed, records.get(), &pieces) < 0 ||
        appendRecords(file, records.get(), compressed, pieces, {width, height, args.alpha != Py_None}) < 0 ||
        writeWholeFile(args.path, file) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

const char* const kWritePngParams[] = {"path", "width", "height", "pixels", "alpha", "filter_types"};
const char* const kWithChunksParams[] = {"path",  "width",  "height",      "pixels",
                                         "alpha", "chunks", "filter_types"};
const char* const kSplitParams[] = {"data", "lengths"};
const Annotation kReturnsNone[] = {{"return", "None"}};

}  // namespace

const FunctionSpec kWritePngSpec = {
    "_writePng",
    {"_writePng", kWritePngParams, 6, 4},
    Receiver::None,
    nullptr,
    kReturnsNone,
    1,
    "Write a new PNG file: signature, IHDR, one IDAT and IEND, each row filtered with its "
    "filter type from filter_types (0 when None).",
    writePng};

const FunctionSpec kSplitIdatPayloadSpec = {"_split_idat_payload",
                                            {"_split_idat_payload", kSplitParams, 2, 2},
                                            Receiver::None,
                                            nullptr,
                                            nullptr,
                                            0,
                                            "Cut data into consecutive pieces whose sizes follow lengths.",
                                            splitIdatPayload};

const FunctionSpec kWritePngWithChunksSpec = {
    "_writePngWithChunks",
    {"_writePngWithChunks", kWithChunksParams, 7, 6},
    Receiver::None,
    nullptr,
    nullptr,
    0,
    "Write a PNG file with the retained chunks in their order, the image data compressed anew "
    "and cut to the retained IDAT sizes.",
    writePngWithChunks};

}  // namespace simg
