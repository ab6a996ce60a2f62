#include "png.hpp"

#include <cstring>
#include <vector>

#include "rows.hpp"

namespace simg {

namespace {

// ---------------------------------------------------------------------------
// Small helpers over Python values

Ref pyInt(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }

// stream.read(n)
Ref readFrom(PyObject* stream, long long n) {
    Ref count = pyInt(n);
    return count ? callMethod(stream, names.read, {count.get()}) : Ref{};
}

// obj == the literal bytes, with the host's equality for anything but exact bytes.
int equalsBytes(PyObject* obj, const char* literal, Py_ssize_t size) {
    if (PyBytes_CheckExact(obj))
        return PyBytes_GET_SIZE(obj) == size && std::memcmp(PyBytes_AS_STRING(obj), literal, size) == 0;
    Ref other = Ref::steal(PyBytes_FromStringAndSize(literal, size));
    return other ? PyObject_RichCompareBool(obj, other.get(), Py_EQ) : -1;
}

// struct.unpack(format, data) as exactly n values.
int unpackFields(PyObject* format, PyObject* data, Py_ssize_t n, Ref* out) {
    Ref fields = callService(names.struct_, names.unpack, {format, data});
    return fields ? unpackExactly(fields.get(), n, out) : -1;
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

// Inflates the joined IDAT payloads with the module's zlib.
Ref inflateImageData(PyObject* idat) {
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref joined = empty ? Ref::steal(_PyBytes_Join(empty.get(), idat)) : Ref{};
    return joined ? callService(names.zlib, names.decompress, {joined.get()}) : Ref{};
}

// Unfilters every row of the scanline stream and scatters it into the sample
// buffer and alpha plane, keeping only the previous and the current row.
int reconstruct(const std::uint8_t* raw, std::int32_t width, std::int32_t height, int bytesPerPixel,
                std::uint8_t* pixels, std::uint8_t* alpha, std::uint8_t* filterTypes) {
    const std::size_t rowLength = static_cast<std::size_t>(width) * bytesPerPixel;
    std::vector<std::uint8_t> prevRow(rowLength, 0), recon(rowLength);
    for (std::int32_t y = 0; y < height; ++y) {
        const std::uint8_t filterType = raw[0];
        filterTypes[y] = filterType;
        if (filterType > 4) {
            PyErr_Format(PyExc_ValueError, "Unsupported PNG filter: %d", filterType);
            return -1;
        }
        rows::applyPngFilter(filterType, raw + 1, prevRow.data(), recon.data(), rowLength, bytesPerPixel);
        const std::size_t first = static_cast<std::size_t>(y) * width;
        rows::scatterPixels(recon.data(), width, bytesPerPixel, pixels + first * 3,
                            alpha ? alpha + first : nullptr);
        prevRow.swap(recon);
        raw += rowLength + 1;
    }
    return 0;
}

std::uint8_t* bytearrayData(PyObject* obj) {
    return reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(obj));
}

}  // namespace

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
    const std::int64_t rowLength = std::int64_t{width} * bytesPerPixel;
    const std::int64_t expectedLength = height * (rowLength + 1);
    const std::int64_t sampleCount = std::int64_t{width} * height * 3;
    // Refused before inflating or allocating anything of the image's size.
    if (expectedLength > INT32_MAX || sampleCount > INT32_MAX) {
        PyErr_Format(PyExc_ValueError,
                     "PNG image dimensions %d x %d are too large: at most 2147483647 bytes of "
                     "image data are supported",
                     width, height);
        return nullptr;
    }

    Ref raw = inflateImageData(idat.get());
    if (!raw) return nullptr;
    int ok = hasLength(raw.get(), expectedLength);
    if (ok <= 0) {
        if (ok == 0) PyErr_SetString(PyExc_ValueError, "Malformed PNG image data");
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(raw.get(), &view, PyBUF_SIMPLE) < 0) return nullptr;
    Ref pixels = Ref::steal(PyByteArray_FromStringAndSize(nullptr, sampleCount));
    Ref alpha = bytesPerPixel == 4 ? Ref::steal(PyByteArray_FromStringAndSize(nullptr, sampleCount / 3))
                                   : Ref::borrow(Py_None);
    Ref filterTypes = Ref::steal(PyByteArray_FromStringAndSize(nullptr, height));
    ok = pixels && alpha && filterTypes && view.len == expectedLength &&
         reconstruct(static_cast<const std::uint8_t*>(view.buf), width, height, bytesPerPixel,
                     bytearrayData(pixels.get()),
                     bytesPerPixel == 4 ? bytearrayData(alpha.get()) : nullptr,
                     bytearrayData(filterTypes.get())) == 0;
    if (pixels && alpha && filterTypes && view.len != expectedLength)
        PyErr_SetString(PyExc_ValueError, "Malformed PNG image data");
    PyBuffer_Release(&view);
    if (!ok) return nullptr;
    return Py_BuildValue("(iiOiOOOO)", width, height, pixels.get(), bytesPerPixel, alpha.get(),
                         records.get(), Py_None, filterTypes.get());
}

}  // namespace simg
