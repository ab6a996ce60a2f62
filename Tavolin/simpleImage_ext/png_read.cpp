// The PNG decoder _loadPng: the chunk loop, which records the chunks and
// hands the IDAT payloads on, and the decoding of the image data into the
// result's planes, as the payloads arrive where it may.
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/pages.hpp"
#include "core/png_decode.hpp"
#include "core/png_encode.hpp"
#include "png.hpp"
#include "png_common.hpp"

namespace simg {

namespace {

using namespace png;
using core::Byte;
using core::ByteSpan;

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

    // One chunk into chunk[0] (type) and chunk[1] (data), as readChunkFrom
    // gives it from the stream; 0, or -1 with an error set.
    int readChunk(Ref* chunk) {
        std::uint8_t length[4], type[4], crc[4];
        const Py_ssize_t lengthGot = take(length, 4);
        if (lengthGot == 0) {
            chunk[0] = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
            chunk[1] = Ref::borrow(chunk[0].get());
            return chunk[0] ? 0 : -1;
        }
        if (lengthGot != 4) return raiseStatus(core::Status::ChunkLengthEof);
        const std::uint32_t dataLength = be32(length);
        if (take(type, 4) != 4) return raiseStatus(core::Status::ChunkTypeEof);
        const Byte* data = here();
        if (take(nullptr, dataLength) != static_cast<Py_ssize_t>(dataLength))
            return raiseStatus(core::Status::ChunkDataEof);
        if (take(crc, 4) != 4) return raiseStatus(core::Status::ChunkCrcEof);
        Ref chunkType = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(type), 4));
        Ref chunkData = chunkType ? newBytes({data, dataLength}) : Ref{};
        if (!chunkData) return -1;
        std::uint32_t actual;
        {
            Unlocked unlocked(dataLength >= kUnlockThreshold);
            actual = core::chunkCrc({type, 4}, bytesSpan(chunkData.get()));
        }
        if (actual != be32(crc)) return raiseStatus(core::Status::ChunkCorrupted);
        chunk[0] = std::move(chunkType);
        chunk[1] = std::move(chunkData);
        return 0;
    }

private:
    static int raiseStatus(core::Status status) {
        raise(status);
        return -1;
    }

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

// The next chunk through the module's _readChunk, looked up for every chunk,
// into chunk[0] and chunk[1]; 0 or -1. The module's own reader is run
// directly, from an io.BytesIO's bytes natively while it may (BytesCursor),
// without the pair it would return. Another reader gets the stream where the
// chunks before left it.
int nextChunk(PyObject* stream, ChunkScan& scan, Ref* chunk) {
    Ref reader = lookupGlobal(names.readChunk);
    if (!reader) return -1;
    const bool own = isModuleFunction(reader.get(), &kReadChunkSpec);
    if (own) {
        const int started = scan.bytes.active() ? 1 : scan.bytes.start(stream);
        if (started < 0) return -1;
        if (started) return scan.bytes.readChunk(chunk);
    } else if (scan.bytes.stop(stream) < 0) {
        return -1;
    }
    Ref result = Ref::steal(own ? readChunkFrom(stream) : PyObject_CallOneArg(reader.get(), stream));
    return result ? unpackExactly(result.get(), 2, chunk) : -1;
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
    if (nextChunk(stream, scan, chunk) < 0) return -1;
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
