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
    Ref decompress = Ref::steal(PyObject_GetAttr(zlibModule, names.decompress));
    if (!decompress) return -1;
    return decompress.get() == g_decompress;
}

std::int64_t inflateStream(std::span<const std::span<const std::uint8_t>> pieces, InflateSink& sink) {
    z_stream zst{};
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
    // The loop of zlib.decompress, with the input handed over piece by piece
    // (pieces over UINT_MAX bytes in several rounds), the last round with
    // Z_FINISH; within a round, inflate until it stops short of filling the
    // room it was given. Where a piece ends does not change what inflate
    // decodes or reports, only how often it is called.
    std::int64_t total = 0;
    std::size_t piece = 0, offset = 0;
    bool moreInput = true;
    do {
        while (piece < pieces.size() && offset == pieces[piece].size()) {
            ++piece;
            offset = 0;
        }
        const std::size_t available = piece < pieces.size() ? pieces[piece].size() - offset : 0;
        zst.next_in = const_cast<Bytef*>(available ? pieces[piece].data() + offset : nullptr);
        zst.avail_in = static_cast<uInt>(std::min<std::size_t>(available, UINT_MAX));
        offset += zst.avail_in;
        moreInput = false;
        for (std::size_t next = piece, at = offset; next < pieces.size(); ++next, at = 0) {
            if (at < pieces[next].size()) {
                moreInput = true;
                break;
            }
        }
        const int flush = moreInput ? Z_NO_FLUSH : Z_FINISH;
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
    } while (err != Z_STREAM_END && moreInput);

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
