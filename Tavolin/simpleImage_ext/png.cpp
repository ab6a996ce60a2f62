// PNG chunk framing: _readChunk and _makeChunk, and the helpers the PNG
// bindings share (png_common.hpp). The decoder is in png_read.cpp, the
// writers in png_write.cpp.
#include <cstring>

#include "core/png_encode.hpp"
#include "png.hpp"
#include "png_common.hpp"

namespace simg {

namespace png {

using core::Byte;
using core::ByteSpan;

// ---------------------------------------------------------------------------
// Small helpers over Python values

Ref pyInt(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }

ByteSpan bytesSpan(PyObject* bytes) {
    return {reinterpret_cast<const Byte*>(PyBytes_AS_STRING(bytes)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

Ref newBytes(ByteSpan data) {
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), data.size()));
}

int equalsBytesSlowly(PyObject* obj, const char* literal, Py_ssize_t size) {
    Ref other = Ref::steal(PyBytes_FromStringAndSize(literal, size));
    return other ? PyObject_RichCompareBool(obj, other.get(), Py_EQ) : -1;
}

PyObject* raise(core::Status status) {
    raiseOutcome(core::fail(status));
    return nullptr;
}

// The chunk CRC: zlib.crc32 of the type, continued over the data, masked to
// 32 bits. Native while the module's zlib.crc32 is the interpreter's own and
// both are bytes.
Ref chunkCrc(PyObject* chunkType, PyObject* data) {
    if (isOriginal(Service::Crc32) && PyBytes_CheckExact(chunkType) && PyBytes_CheckExact(data)) {
        std::uint32_t crc;
        {
            Unlocked unlocked(PyBytes_GET_SIZE(data) >= kUnlockThreshold);
            crc = core::chunkCrc(bytesSpan(chunkType), bytesSpan(data));
        }
        return Ref::steal(PyLong_FromUnsignedLong(crc));
    }
    Ref crc = callService(names.zlib, names.crc32, {chunkType});
    if (crc) crc = callService(names.zlib, names.crc32, {data, crc.get()});
    Ref mask = crc ? Ref::steal(PyLong_FromUnsignedLong(0xFFFFFFFFUL)) : Ref{};
    return mask ? Ref::steal(PyNumber_And(crc.get(), mask.get())) : Ref{};
}

}  // namespace png

namespace {

using namespace png;

// The single value of struct.unpack(">I", data).
Ref unpackU32(PyObject* data) {
    Ref fields = unpack(names.u32be, data);
    Ref value[1];
    return fields && unpackExactly(fields.get(), 1, value) == 0 ? std::move(value[0]) : Ref{};
}

// Whether len(obj) == n; -1 with an error when obj has no length.
int hasLength(PyObject* obj, long long n) {
    Py_ssize_t size = PyObject_Size(obj);
    return size < 0 ? -1 : size == n;
}

// ---------------------------------------------------------------------------
// _readChunk

// Chunk data longer than this is read from a file in growing pieces.
constexpr long long kWholeRead = 1 << 20;

// stream.read(length) for a file opened by path: read into a bytes object that
// grows as data actually arrives, so a length field claiming gigabytes costs
// no more memory than the file holds. Gives what read(length) gives.
Ref readGrowing(PyObject* stream, long long length) {
    PyObject* data = PyBytes_FromStringAndSize(nullptr, kWholeRead);
    long long have = 0;
    while (data) {
        const long long capacity = PyBytes_GET_SIZE(data);
        Ref room =
            Ref::steal(PyMemoryView_FromMemory(PyBytes_AS_STRING(data) + have, capacity - have, PyBUF_WRITE));
        Ref got = room ? callMethod(stream, names.readinto, {room.get()}) : Ref{};
        Ref released = got ? callMethod(room.get(), names.release, {}) : Ref{};
        const long long count = !released ? -1 : got.get() == Py_None ? 0 : PyLong_AsLongLong(got.get());
        if (count < 0 || (count == 0 && have == 0 && got.get() == Py_None)) {
            Py_DECREF(data);
            return count < 0 ? Ref{} : Ref::borrow(Py_None);
        }
        have += count;
        if (have == length || have < capacity) break;
        if (_PyBytes_Resize(&data, std::min(length, capacity * 2)) < 0) return {};
    }
    if (data && have < PyBytes_GET_SIZE(data) && _PyBytes_Resize(&data, have) < 0) return {};
    return Ref::steal(data);
}

Ref readChunkData(PyObject* stream, PyObject* lengthObj, long long length) {
    if (length > kWholeRead && isFileReader(stream)) return readGrowing(stream, length);
    return callMethod(stream, names.read, {lengthObj});
}

}  // namespace

namespace png {

// What _readChunk returns at the end of the stream: (b"", b"").
PyObject* endOfChunks() {
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    return empty ? PyTuple_Pack(2, empty.get(), empty.get()) : nullptr;
}

// One chunk read from the stream: (type, data), or (b"", b"") at its end.
PyObject* readChunkFrom(PyObject* stream) {
    Ref lengthBytes = readFrom(stream, 4);
    if (!lengthBytes) return nullptr;
    Py_ssize_t got = PyObject_Size(lengthBytes.get());
    if (got < 0) return nullptr;
    if (got == 0) return endOfChunks();
    if (got != 4) return raise(core::Status::ChunkLengthEof);
    Ref length = unpackU32(lengthBytes.get());
    long long dataLength = length ? PyLong_AsLongLong(length.get()) : -1;
    if (dataLength == -1 && PyErr_Occurred()) return nullptr;

    Ref chunkType = readFrom(stream, 4);
    int ok = chunkType ? hasLength(chunkType.get(), 4) : -1;
    if (ok <= 0) return ok < 0 ? nullptr : raise(core::Status::ChunkTypeEof);
    Ref data = readChunkData(stream, length.get(), dataLength);
    ok = data ? hasLength(data.get(), dataLength) : -1;
    if (ok <= 0) return ok < 0 ? nullptr : raise(core::Status::ChunkDataEof);
    Ref crcBytes = readFrom(stream, 4);
    ok = crcBytes ? hasLength(crcBytes.get(), 4) : -1;
    if (ok <= 0) return ok < 0 ? nullptr : raise(core::Status::ChunkCrcEof);

    Ref actual = chunkCrc(chunkType.get(), data.get());
    Ref expected = actual ? unpackU32(crcBytes.get()) : Ref{};
    int differs = expected ? PyObject_RichCompareBool(actual.get(), expected.get(), Py_NE) : -1;
    if (differs) return differs < 0 ? nullptr : raise(core::Status::ChunkCorrupted);
    return PyTuple_Pack(2, chunkType.get(), data.get());
}

}  // namespace png

namespace {

struct StreamArgs {
    PyObject* stream;
    explicit StreamArgs(PyObject* const* a) : stream(a[0]) {}
};

PyObject* readChunk(PyObject*, PyObject* const* argv) { return readChunkFrom(StreamArgs(argv).stream); }

// ---------------------------------------------------------------------------
// _makeChunk

// The bytes of one chunk, built natively: the caller has checked that the
// module's struct.pack and zlib.crc32 are the interpreter's own.
Ref makeChunkNative(PyObject* chunkType, PyObject* data) {
    core::Bytes chunk;
    bool built;
    {
        Unlocked unlocked(PyBytes_GET_SIZE(data) >= kUnlockThreshold);
        built = core::appendChunk(chunk, bytesSpan(chunkType), bytesSpan(data));
    }
    if (!built) return Ref::steal(PyErr_NoMemory());
    return newBytes({chunk.data(), chunk.size()});
}

struct MakeChunkArgs {
    PyObject *chunkType, *data;
    explicit MakeChunkArgs(PyObject* const* a) : chunkType(a[0]), data(a[1]) {}
};

}  // namespace

namespace png {

PyObject* makeChunk(PyObject*, PyObject* const* argv) {
    const auto [chunkType, data] = MakeChunkArgs(argv);
    if (requireExactType(chunkType, &PyBytes_Type, "chunkType", false) < 0 ||
        requireExactType(data, &PyBytes_Type, "data", false) < 0)
        return nullptr;
    if (isOriginal(Service::Pack) && isOriginal(Service::Crc32) &&
        static_cast<std::uint64_t>(PyBytes_GET_SIZE(data)) <= 0xFFFFFFFFULL)
        return makeChunkNative(chunkType, data).release();
    // length + chunkType + data + crcValue, each through the module's services.
    Ref dataLength = pyInt(PyBytes_GET_SIZE(data));
    Ref length = dataLength ? pack(names.u32be, {dataLength.get()}) : Ref{};
    Ref crc = length ? chunkCrc(chunkType, data) : Ref{};
    Ref crcValue = crc ? pack(names.u32be, {crc.get()}) : Ref{};
    if (!crcValue) return nullptr;
    Ref chunk = Ref::steal(PyNumber_Add(length.get(), chunkType));
    for (PyObject* part : {data, crcValue.get()}) {
        if (chunk) chunk = Ref::steal(PyNumber_Add(chunk.get(), part));
    }
    return chunk.release();
}

}  // namespace png

namespace {

const char* const kStreamParams[] = {"stream"};
const char* const kMakeChunkParams[] = {"chunkType", "data"};
const Annotation kReadChunkAnnotations[] = {{"return", "Tuple[bytes, bytes]"}};
const Annotation kMakeChunkAnnotations[] = {{"chunkType", "bytes"}, {"data", "bytes"}, {"return", "bytes"}};

}  // namespace

const FunctionSpec kReadChunkSpec = {
    "_readChunk",
    {"_readChunk", kStreamParams, 1, 1},
    Receiver::None,
    nullptr,
    kReadChunkAnnotations,
    1,
    "Read one PNG chunk from stream, check its CRC and return (chunkType, data); "
    "(b'', b'') at the end of the stream.",
    readChunk};

const FunctionSpec kMakeChunkSpec = {"_makeChunk",
                                     {"_makeChunk", kMakeChunkParams, 2, 2},
                                     Receiver::None,
                                     nullptr,
                                     kMakeChunkAnnotations,
                                     3,
                                     "Return the bytes of one PNG chunk: length, type, data and CRC.",
                                     makeChunk};
}  // namespace simg
