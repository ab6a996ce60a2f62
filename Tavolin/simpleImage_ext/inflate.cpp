#include "inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace simg {

namespace {

// The interpreter's zlib module, its decompress and zlib.error, as imported
// by the execution step (kept for the life of the process).
PyObject* g_zlibModule = nullptr;
PyObject* g_decompress = nullptr;
PyObject* g_zlibError = nullptr;

// Raises zlib.error worded as the zlib module words it: "Error <code> <what>",
// followed by zlib's own message or, lacking one, a description of the code.
void raiseZlibError(const z_stream& zst, int err, const char* what) {
    const char* detail = err == Z_VERSION_ERROR ? "library version mismatch" : zst.msg;
    if (!detail) {
        switch (err) {
            case Z_BUF_ERROR: detail = "incomplete or truncated stream"; break;
            case Z_STREAM_ERROR: detail = "inconsistent stream state"; break;
            case Z_DATA_ERROR: detail = "invalid input data"; break;
        }
    }
    if (detail)
        PyErr_Format(g_zlibError, "Error %d %s: %.200s", err, what, detail);
    else
        PyErr_Format(g_zlibError, "Error %d %s", err, what);
}

void raiseOutOfMemory() {
    PyErr_SetString(PyExc_MemoryError, "Out of memory while decompressing data");
}

}  // namespace

int initInflate(PyObject* zlibModule) {
    g_zlibModule = Py_NewRef(zlibModule);
    g_decompress = PyObject_GetAttrString(zlibModule, "decompress");
    g_zlibError = g_decompress ? PyObject_GetAttrString(zlibModule, "error") : nullptr;
    return g_zlibError ? 0 : -1;
}

int nativeInflateApplies(PyObject* zlibModule) {
    if (zlibModule != g_zlibModule) return 0;
    Ref decompress = Ref::steal(PyObject_GetAttrString(zlibModule, "decompress"));
    if (!decompress) return -1;
    return decompress.get() == g_decompress;
}

std::int64_t inflateStream(const std::uint8_t* data, std::size_t length, InflateSink& sink) {
    z_stream zst{};
    zst.next_in = const_cast<Bytef*>(data);
    int err = inflateInit2(&zst, MAX_WBITS);
    if (err != Z_OK) {
        if (err == Z_MEM_ERROR) {
            raiseOutOfMemory();
        } else {
            inflateEnd(&zst);
            raiseZlibError(zst, err, "while preparing to decompress data");
        }
        return -1;
    }
    // The same loop as zlib.decompress: input in rounds of at most UINT_MAX
    // bytes, the last with Z_FINISH; within a round, inflate until it stops
    // short of filling the room it was given.
    std::int64_t total = 0;
    std::size_t remaining = length;
    do {
        zst.avail_in = static_cast<uInt>(std::min<std::size_t>(remaining, UINT_MAX));
        remaining -= zst.avail_in;
        const int flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            std::span<std::uint8_t> room = sink.room();
            zst.next_out = room.data();
            zst.avail_out = static_cast<uInt>(std::min<std::size_t>(room.size(), UINT_MAX));
            const uInt offered = zst.avail_out;
            err = inflate(&zst, flush);
            sink.filled(offered - zst.avail_out);
            total += offered - zst.avail_out;
            if (err == Z_MEM_ERROR) {
                inflateEnd(&zst);
                raiseOutOfMemory();
                return -1;
            }
            if (err != Z_OK && err != Z_BUF_ERROR && err != Z_STREAM_END) {
                inflateEnd(&zst);
                raiseZlibError(zst, err, "while decompressing data");
                return -1;
            }
        } while (zst.avail_out == 0);
    } while (err != Z_STREAM_END && remaining != 0);

    if (err != Z_STREAM_END) {
        inflateEnd(&zst);
        raiseZlibError(zst, err, "while decompressing data");
        return -1;
    }
    err = inflateEnd(&zst);
    if (err != Z_OK) {
        raiseZlibError(zst, err, "while finishing decompression");
        return -1;
    }
    return total;
}

}  // namespace simg
