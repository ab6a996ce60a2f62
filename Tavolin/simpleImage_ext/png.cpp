// PNG bindings: _readChunk, _makeChunk, the decoder _loadPng, the writers
// _writePng and _writePngWithChunks, and _split_idat_payload. Each gathers and
// owns its inputs, lets the codec core do the byte work with the interpreter
// lock released, then builds the result or raises.
#include "png.hpp"

#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/pages.hpp"
#include "core/png_decode.hpp"
#include "core/png_encode.hpp"
#include "image.hpp"
#include "output.hpp"
#include "services.hpp"

namespace simg {

namespace {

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

// obj == the literal bytes, with the host's equality for anything but exact bytes.
int equalsBytes(PyObject* obj, const char* literal, Py_ssize_t size) {
    if (PyBytes_CheckExact(obj))
        return PyBytes_GET_SIZE(obj) == size && std::memcmp(PyBytes_AS_STRING(obj), literal, size) == 0;
    Ref other = Ref::steal(PyBytes_FromStringAndSize(literal, size));
    return other ? PyObject_RichCompareBool(obj, other.get(), Py_EQ) : -1;
}

// Whether len(obj) == n; -1 with an error when obj has no length.
int hasLength(PyObject* obj, long long n) {
    Py_ssize_t size = PyObject_Size(obj);
    return size < 0 ? -1 : size == n;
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

// The single value of struct.unpack(">I", data).
Ref unpackU32(PyObject* data) {
    Ref fields = unpack(names.u32be, data);
    Ref value[1];
    return fields && unpackExactly(fields.get(), 1, value) == 0 ? std::move(value[0]) : Ref{};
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

// The chunk reader over an io.BytesIO's own bytes. Reading a chunk takes
// four reads of the stream, each a method call and a new bytes object, which
// cost more than everything else an open of a small file does. While the
// stream is exactly io.BytesIO with no attributes of its own (so its methods
// are the class's, which run no Python code) and the module's struct.unpack
// and zlib.crc32 are the interpreter's own, chunks are read here from the
// stream's value (getvalue(), the stream's own bytes object) from its
// position (tell()) on, and the position is moved with seek() before any
// other code can see the stream: the same chunks, errors and position as the
// reads would give.
class BytesCursor {
public:
    bool active() const { return static_cast<bool>(value_); }
    // Bytes of the stream's value from the position on.
    Py_ssize_t left() const { return std::max<Py_ssize_t>(0, PyBytes_GET_SIZE(value_.get()) - at_); }

    // Starts reading natively at the stream's position when it may. Returns
    // 1 when started, 0 when not, -1 with an error.
    int start(PyObject* stream) {
        if (!isBytesReader(stream) || !isOriginal(Service::Unpack) || !isOriginal(Service::Crc32)) return 0;
        // Its own attributes: none while its dict has not been made (looking
        // it up the usual way would make one).
        PyObject** attributes = _PyObject_GetDictPtr(stream);
        if (attributes && *attributes && (!PyDict_Check(*attributes) || PyDict_GET_SIZE(*attributes) != 0))
            return 0;
        Ref value = callMethod(stream, names.getvalue, {});
        Ref position = value ? callMethod(stream, names.tell, {}) : Ref{};
        if (!position) return -1;
        if (!PyBytes_CheckExact(value.get()) || !PyLong_CheckExact(position.get())) return 0;
        const Py_ssize_t at = PyLong_AsSsize_t(position.get());
        if (at < 0) return PyErr_Occurred() ? -1 : 0;
        value_ = std::move(value);
        at_ = at;
        return 1;
    }

    // Moves the stream to where the reads would have left it, and reads
    // through the stream from then on. Keeps an error already set.
    int stop(PyObject* stream) {
        if (!active()) return 0;
        value_ = {};
        PyObject* pending = PyErr_GetRaisedException();
        Ref position = pyInt(at_);
        Ref moved = position ? callMethod(stream, names.seek, {position.get()}) : Ref{};
        if (!pending) return moved ? 0 : -1;
        if (!moved) PyErr_Clear();
        PyErr_SetRaisedException(pending);
        return -1;
    }

    // One chunk, as readChunkFrom gives it from the stream.
    PyObject* readChunk() {
        std::uint8_t length[4], type[4], crc[4];
        const Py_ssize_t lengthGot = take(length, 4);
        if (lengthGot == 0) return endOfChunks();
        if (lengthGot != 4) return raise(core::Status::ChunkLengthEof);
        const std::uint32_t dataLength = be32(length);
        if (take(type, 4) != 4) return raise(core::Status::ChunkTypeEof);
        const Byte* data = here();
        if (take(nullptr, dataLength) != static_cast<Py_ssize_t>(dataLength))
            return raise(core::Status::ChunkDataEof);
        if (take(crc, 4) != 4) return raise(core::Status::ChunkCrcEof);
        Ref chunkType = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(type), 4));
        Ref chunkData = chunkType ? newBytes({data, dataLength}) : Ref{};
        if (!chunkData) return nullptr;
        std::uint32_t actual;
        {
            Unlocked unlocked(dataLength >= kUnlockThreshold);
            actual = core::chunkCrc({type, 4}, bytesSpan(chunkData.get()));
        }
        if (actual != be32(crc)) return raise(core::Status::ChunkCorrupted);
        return PyTuple_Pack(2, chunkType.get(), chunkData.get());
    }

private:
    static std::uint32_t be32(const std::uint8_t* p) {
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    }

    const Byte* here() const {
        return reinterpret_cast<const Byte*>(PyBytes_AS_STRING(value_.get())) +
               std::min(at_, PyBytes_GET_SIZE(value_.get()));
    }

    // read(n): up to n bytes from the position (none beyond the end), copied
    // to `to` when given; the position moves past them.
    Py_ssize_t take(std::uint8_t* to, std::uint32_t n) {
        const Py_ssize_t got = std::min<Py_ssize_t>(left(), n);
        if (to && got) std::memcpy(to, here(), static_cast<std::size_t>(got));
        at_ += got;
        return got;
    }

    Ref value_;
    Py_ssize_t at_ = 0;
};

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

const char* const kStreamParams[] = {"stream"};
const char* const kMakeChunkParams[] = {"chunkType", "data"};
const Annotation kReadChunkAnnotations[] = {{"return", "Tuple[bytes, bytes]"}};
const Annotation kMakeChunkAnnotations[] = {{"chunkType", "bytes"}, {"data", "bytes"}, {"return", "bytes"}};

// ---------------------------------------------------------------------------
// Decoder: reading the chunks

// What the chunk loop gathers: the header fields, the retained chunk records,
// and the IDAT payloads: all of them, owned until decoding ends, or, while
// they are inflated as they come, the one just read.
struct ChunkScan {
    core::PngHeader header;
    Ref records;
    std::vector<Ref> idat;
    Ref lastIdat;
    bool holdIdat = true;
    bool ended = false;  // IEND or the end of the stream was read
    BytesCursor bytes;   // while active, the module's own _readChunk reads here
};

// Unpacks IHDR data with ">IIBBBBB" into the header fields.
int readHeader(PyObject* data, core::PngHeader* header) {
    Ref fields = unpack(names.ihdrFormat, data);
    Ref value[core::PngHeader::Count];
    if (!fields || unpackExactly(fields.get(), core::PngHeader::Count, value) < 0) return -1;
    for (int i = 0; i < core::PngHeader::Count; ++i) {
        if (toInt32(value[i].get(), &header->field[i]) < 0) return -1;
    }
    return 0;
}

// The module's own _readChunk on the stream: from an io.BytesIO's bytes
// natively while it may (BytesCursor).
PyObject* readOwnChunk(PyObject* stream, BytesCursor& bytes) {
    if (!bytes.active()) {
        const int started = bytes.start(stream);
        if (started < 0) return nullptr;
        if (!started) return readChunkFrom(stream);
    }
    return bytes.readChunk();
}

// The next chunk through the module's _readChunk, looked up for every chunk;
// the module's own reader is run directly. Another reader gets the stream
// where the chunks before left it.
Ref nextChunk(PyObject* stream, ChunkScan& scan, Ref* chunk) {
    Ref reader = lookupGlobal(names.readChunk);
    if (!reader) return {};
    const bool own = isModuleFunction(reader.get(), &kReadChunkSpec);
    if (!own && scan.bytes.stop(stream) < 0) return {};
    Ref result = own ? Ref::steal(readOwnChunk(stream, scan.bytes))
                     : Ref::steal(PyObject_CallOneArg(reader.get(), stream));
    if (!result || unpackExactly(result.get(), 2, chunk) < 0) return {};
    return result;
}

// Records one chunk. Returns 1 when the loop ends with it (IEND), 0 to go on.
int recordChunk(ChunkScan& scan, PyObject* chunkType, PyObject* data) {
    int isIhdr = equalsBytes(chunkType, "IHDR", 4);
    if (isIhdr < 0 || (isIhdr && readHeader(data, &scan.header) < 0)) return -1;
    int isIdat = equalsBytes(chunkType, "IDAT", 4);
    Py_ssize_t length = isIdat < 0 ? -1 : PyObject_Size(data);
    if (length < 0) return -1;
    if (isIdat) (scan.holdIdat ? scan.idat.emplace_back() : scan.lastIdat) = Ref::borrow(data);
    Ref size = pyInt(length);
    Ref record = size ? Ref::steal(PyTuple_Pack(3, chunkType, isIdat ? Py_None : data, size.get())) : Ref{};
    if (!record || PyList_Append(scan.records.get(), record.get()) < 0) return -1;
    return equalsBytes(chunkType, "IEND", 4);
}

// Reads and records one chunk; at IEND or the end of the stream, the scan
// has ended. Returns 0 or -1.
int readChunk(PyObject* stream, ChunkScan& scan) {
    Ref chunk[2];
    if (!nextChunk(stream, scan, chunk)) return -1;
    int end = equalsBytes(chunk[0].get(), "", 0);
    if (!end) end = recordChunk(scan, chunk[0].get(), chunk[1].get());
    if (end < 0) return -1;
    scan.ended = end;
    return 0;
}

// The IDAT payloads as they are read, as the inflater's input: fetching a
// piece goes on with the chunk loop, the interpreter lock taken back, up to
// the next IDAT. An error of the loop stops the input and is kept to be
// raised once the inflater has returned.
class ChunkInput final : public core::ArrivingInput {
public:
    ChunkInput(PyObject* stream, ChunkScan& scan, Ref first)
        : stream_(stream), scan_(scan), first_(std::move(first)) {}

    // While set, the lock is released and fetching takes it back.
    void unlockWith(Unlocked* unlocked) { unlocked_ = unlocked; }
    // After the inflation: nothing more is fetched.
    void close() { closed_ = true; }

    bool stopped() const override { return static_cast<bool>(error_); }
    // Known once the chunk loop has ended while reading ahead (a small file
    // is read whole at the first fetch): all the image data there is.
    std::uint64_t sizeHint() const override { return scan_.ended && !error_ ? total_ : 0; }
    // Raises the error that stopped the input. Returns null.
    PyObject* raiseStopped() {
        PyErr_SetRaisedException(error_.release());
        return nullptr;
    }

private:
    struct Payload {
        Ref data;
        ByteView view;
    };

    core::ByteSpan fetch() override {
        if (closed_ || stopped() || (ahead_ == 0 && !readAhead())) return {};
        const Payload& next = held_[held_.size() - ahead_--];
        return {next.view.data(), static_cast<std::size_t>(next.view.size())};
    }

    // Runs the chunk loop, the lock taken back, until kAhead bytes of image
    // data wait to be handed out or the loop ends: one round trip for the
    // lock per few chunks, not per chunk. False when nothing waits (the end,
    // or an error, which stops the input).
    bool readAhead() {
        std::optional<Unlocked::Relock> relock;
        if (unlocked_) relock.emplace(*unlocked_);
        for (; released_ > 0; --released_) held_.pop_front();
        for (std::size_t waiting = 0; waiting < kAhead;) {
            Ref data = std::move(first_);
            if (!data) {
                if (scan_.ended) break;
                if (readChunk(stream_, scan_) < 0) return stop();
                if (!(data = std::move(scan_.lastIdat))) continue;
            }
            Payload& payload = held_.emplace_back();
            payload.data = std::move(data);
            if (payload.view.acquire(payload.data.get()) < 0) return stop();
            if (payload.view.size() == 0) {
                held_.pop_back();  // an empty payload adds nothing
                continue;
            }
            waiting += static_cast<std::size_t>(payload.view.size());
            total_ += static_cast<std::uint64_t>(payload.view.size());
            ++ahead_;
        }
        return ahead_ > 0;
    }

    void release(std::size_t count) override { released_ += count; }

    bool stop() {
        error_ = Ref::steal(PyErr_GetRaisedException());
        return false;
    }

    PyObject* stream_;
    ChunkScan& scan_;
    Ref first_, error_;
    static constexpr std::size_t kAhead = 64 << 10;
    // The pieces read and not yet let go, oldest first: those handed out,
    // then `ahead_` read ahead. `released_` of the first were let go.
    std::deque<Payload> held_;
    std::size_t ahead_ = 0;
    std::size_t released_ = 0;
    std::uint64_t total_ = 0;  // bytes of image data read
    Unlocked* unlocked_ = nullptr;
    bool closed_ = false;
};

// ---------------------------------------------------------------------------
// Decoder: the image data

// The decoded image's bytearrays, grown as rows arrive; resizing them takes
// the interpreter lock back for a moment.
class PlaneStore final : public core::ImageStore {
public:
    PlaneStore(const core::PngGeometry& geometry, Unlocked* unlocked) : g_(geometry), unlocked_(unlocked) {}

    int create() {
        pixels = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
        alpha = g_.bytesPerPixel == 4 ? Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0))
                                      : Ref::borrow(Py_None);
        filterTypes = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
        return pixels && alpha && filterTypes ? 0 : -1;
    }

    void unlockWith(Unlocked* unlocked) { unlocked_ = unlocked; }

    bool holdRows(std::int64_t rows, core::ImagePlanes* planes) override {
        std::optional<Unlocked::Relock> relock;
        if (unlocked_) relock.emplace(*unlocked_);
        const std::int64_t area = rows * g_.width;
        const bool hasAlpha = alpha.get() != Py_None;
        if (PyByteArray_Resize(pixels.get(), area * 3) < 0 ||
            (hasAlpha && PyByteArray_Resize(alpha.get(), area) < 0) ||
            PyByteArray_Resize(filterTypes.get(), rows) < 0) {
            PyErr_Clear();  // reported as the core's NoMemory
            return false;
        }
        planes->pixels = data(pixels.get());
        planes->alpha = hasAlpha ? data(alpha.get()) : nullptr;
        core::adviseHugePages(planes->pixels, static_cast<std::size_t>(area * 3));
        if (hasAlpha) core::adviseHugePages(planes->alpha, static_cast<std::size_t>(area));
        planes->filterTypes = data(filterTypes.get());
        return true;
    }

    Ref pixels, alpha, filterTypes;

private:
    static Byte* data(PyObject* bytearray) {
        return reinterpret_cast<Byte*>(PyByteArray_AS_STRING(bytearray));
    }

    const core::PngGeometry& g_;
    Unlocked* unlocked_;
};

// Inflates natively: the payloads are held by views while the core works.
core::Outcome inflateNatively(const core::PngGeometry& geometry, const std::vector<Ref>& idat,
                              PlaneStore& store, SignalCheck& signals, int* failed) {
    std::vector<ByteView> views(idat.size());
    std::vector<ByteSpan> pieces(idat.size());
    std::size_t compressed = 0;
    for (std::size_t i = 0; i < idat.size(); ++i) {
        if (views[i].acquire(idat[i].get()) < 0) {
            *failed = 1;
            return {};
        }
        pieces[i] = {views[i].data(), static_cast<std::size_t>(views[i].size())};
        compressed += pieces[i].size();
    }
    Unlocked unlocked(compressed >= kUnlockThreshold / 4);
    store.unlockWith(&unlocked);
    signals.unlockWith(&unlocked);
    core::Outcome outcome = core::decodePngData(geometry, pieces, compressed * 4, store, &signals);
    signals.unlockWith(nullptr);
    store.unlockWith(nullptr);
    return outcome;
}

// zlib.decompress bound on the module in place of the interpreter's own: it
// is called as it is, on the joined payloads.
core::Outcome inflateWith(const core::PngGeometry& geometry, const std::vector<Ref>& idat, PlaneStore& store,
                          SignalCheck& signals, int* failed) {
    *failed = 1;
    Ref list = Ref::steal(PyList_New(0));
    for (const Ref& piece : idat) {
        if (!list || PyList_Append(list.get(), piece.get()) < 0) return {};
    }
    Ref empty = list ? Ref::steal(PyBytes_FromStringAndSize(nullptr, 0)) : Ref{};
    Ref joined = empty ? Ref::steal(_PyBytes_Join(empty.get(), list.get())) : Ref{};
    Ref raw = joined ? callService(names.zlib, names.decompress, {joined.get()}) : Ref{};
    // The length that counts is that of the bytes actually handed over.
    ByteView view;
    if (!raw || view.acquire(raw.get()) < 0) return {};
    *failed = 0;
    Unlocked unlocked(view.size() >= kUnlockThreshold);
    store.unlockWith(&unlocked);
    signals.unlockWith(&unlocked);
    core::Outcome outcome = core::decodeInflatedPngData(
        geometry, {view.data(), static_cast<std::size_t>(view.size())}, store, &signals);
    signals.unlockWith(nullptr);
    store.unlockWith(nullptr);
    return outcome;
}

// Inflates and reconstructs the image data into the store's planes.
int decodeImageData(const core::PngGeometry& geometry, const std::vector<Ref>& idat, PlaneStore& store) {
    if (store.create() < 0) return -1;
    SignalCheck signals;
    int failed = 0;
    core::Outcome outcome = isOriginal(Service::Decompress)
                                ? inflateNatively(geometry, idat, store, signals, &failed)
                                : inflateWith(geometry, idat, store, signals, &failed);
    if (failed) return -1;
    if (!outcome.ok() || signals.raised()) return signals.raiseFor(outcome);
    return 0;
}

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

namespace {

// Validates the header in effect at the end of the chunk loop and sizes its
// image, raising the decoder's refusal. Returns 0 or -1.
int checkedGeometry(const core::PngHeader& header, core::PngGeometry* geometry) {
    if (core::Status checked = core::checkPngHeader(header); checked != core::Status::Ok) {
        raise(checked);
        return -1;
    }
    if (core::Outcome sized = core::pngGeometry(header, geometry); !sized.ok()) {
        raiseOutcome(sized);
        return -1;
    }
    return 0;
}

PyObject* pngResult(const core::PngGeometry& geometry, const PlaneStore& store, const ChunkScan& scan) {
    Ref width = pyInt(geometry.width), height = pyInt(geometry.height),
        channels = pyInt(geometry.bytesPerPixel);
    if (!width || !height || !channels) return nullptr;
    return PyTuple_Pack(8, width.get(), height.get(), store.pixels.get(), channels.get(), store.alpha.get(),
                        scan.records.get(), Py_None, store.filterTypes.get());
}

// Whether the image data can be inflated as it is read, from its first IDAT
// on: the header in effect describes an image to decode, and no Python code
// runs in the rest of the chunk loop that could rebind what decoding looks up
// after it (the stream's reads, _readChunk and struct.unpack are native) and
// zlib.decompress is the interpreter's own.
bool canInflateAsRead(PyObject* stream, const ChunkScan& scan, core::PngGeometry* geometry) {
    if (core::checkPngHeader(scan.header) != core::Status::Ok ||
        !core::pngGeometry(scan.header, geometry).ok() || !isPlainStream(stream) ||
        !isOriginal(Service::Decompress) || !isOriginal(Service::Unpack))
        return false;
    Ref reader = lookupGlobal(names.readChunk);
    if (!reader) PyErr_Clear();
    return reader && isModuleFunction(reader.get(), &kReadChunkSpec);
}

// The decoding after the chunk loop's start is kept out of loadPng, so that
// its frame stays small: a stream's read may run Python code that decodes
// another file, and frames of the chunk loop then nest as deep as the
// interpreter's recursion limit lets them.
#if defined(_MSC_VER)
#define SIMG_NOINLINE __declspec(noinline)
#else
#define SIMG_NOINLINE __attribute__((noinline))
#endif

// The chunk loop from the first IDAT on, the image data inflated and its rows
// decoded as the IDATs arrive, without holding the compressed data.
SIMG_NOINLINE PyObject* loadInflatingAsRead(PyObject* stream, ChunkScan& scan,
                                            const core::PngGeometry& geometry) {
    scan.holdIdat = false;
    ChunkInput input(stream, scan, std::move(scan.idat.back()));
    scan.idat.clear();
    PlaneStore store(geometry, nullptr);
    if (store.create() < 0) return nullptr;
    SignalCheck signals;
    core::PngDataStream data(geometry, store, &signals);
    {
        // The rest of a small file in memory is decoded with the lock held:
        // taking it back for each chunk and each resize would cost more than
        // the work.
        const bool small = scan.bytes.active() && scan.bytes.left() < kUnlockThreshold / 4 &&
                           geometry.expected < kUnlockThreshold;
        Unlocked unlocked(!small);
        store.unlockWith(&unlocked);
        input.unlockWith(&unlocked);
        signals.unlockWith(&unlocked);
        data.inflate(input);
        signals.unlockWith(nullptr);
        store.unlockWith(nullptr);
        input.unlockWith(nullptr);
    }
    input.close();
    // Ctrl-C during the inflation ends the call at once. A later chunk's
    // error comes next, as the loop would have raised it before inflating
    // anything.
    if (signals.raised()) return signals.raiseStopped(), nullptr;
    if (input.stopped()) return input.raiseStopped();
    while (!scan.ended) {
        if (readChunk(stream, scan) < 0) return nullptr;
        scan.lastIdat = {};
    }
    core::PngGeometry final;
    if (checkedGeometry(scan.header, &final) < 0) return nullptr;
    std::optional<PlaneStore> other;
    if (!data.sameImage(final) && (other.emplace(final, nullptr).create() < 0)) return nullptr;
    PlaneStore& result = other ? *other : store;
    if (core::Outcome outcome = data.finish(final, input, result); !outcome.ok() || signals.raised())
        return signals.raiseFor(outcome), nullptr;
    return pngResult(final, result, scan);
}

// The image data the chunk loop held, decoded after it.
SIMG_NOINLINE PyObject* loadHeld(ChunkScan& scan) {
    core::PngGeometry geometry;
    if (checkedGeometry(scan.header, &geometry) < 0) return nullptr;
    PlaneStore store(geometry, nullptr);
    if (decodeImageData(geometry, scan.idat, store) < 0) return nullptr;
    return pngResult(geometry, store, scan);
}

// The chunk loop and the decoding.
SIMG_NOINLINE PyObject* scanAndDecode(PyObject* stream, ChunkScan& scan) {
    if (!(scan.records = Ref::steal(PyList_New(0)))) return nullptr;
    while (!scan.ended) {
        if (readChunk(stream, scan) < 0) return nullptr;
        core::PngGeometry geometry;
        if (scan.idat.size() == 1 && canInflateAsRead(stream, scan, &geometry))
            return loadInflatingAsRead(stream, scan, geometry);
    }
    return loadHeld(scan);
}

}  // namespace

PyObject* loadPng(PyObject* stream) {
    Ref signature = readFrom(stream, 8);
    Ref expected = signature ? lookupGlobal(names.PNG_SIGNATURE) : Ref{};
    int differs = expected ? PyObject_RichCompareBool(signature.get(), expected.get(), Py_NE) : -1;
    if (differs) return differs < 0 ? nullptr : raise(core::Status::PngSignature);

    ChunkScan scan;
    Ref result = Ref::steal(scanAndDecode(stream, scan));
    // The stream where the chunks read left it, whatever the outcome.
    if (scan.bytes.stop(stream) < 0) return nullptr;
    return result.release();
}

}  // namespace simg
