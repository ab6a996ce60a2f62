// zlib's own inflation of a whole stream, the reference the native checks
// hold the core's inflateStream to: zlib.decompress's loop (inflateInit2 with
// the default window, all of the input at once, Z_FINISH), its code and its
// message as the interpreter's zlib module words them.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

// What inflation gave: code (Z_OK: a complete stream), message, the first
// inflated bytes (up to the cap asked for) and the count of all of them,
// those inflated before a refusal included.
struct ZlibResult {
    int code = Z_OK;
    const char* message = nullptr;
    std::vector<std::uint8_t> out;
    std::int64_t total = 0;
};

inline ZlibResult zlibInflate(std::span<const std::uint8_t> in, std::size_t keep = SIZE_MAX) {
    z_stream z{};
    if (inflateInit2(&z, MAX_WBITS) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    ZlibResult r;
    std::uint8_t room[16384];
    int err;
    do {
        z.next_out = room;
        z.avail_out = sizeof room;
        err = inflate(&z, Z_FINISH);
        const std::size_t count = sizeof room - z.avail_out;
        r.total += static_cast<std::int64_t>(count);
        const std::size_t kept = std::min(count, keep - std::min(keep, r.out.size()));
        r.out.insert(r.out.end(), room, room + kept);
        if (err != Z_OK && err != Z_BUF_ERROR && err != Z_STREAM_END) break;
    } while (z.avail_out == 0);
    if (err != Z_STREAM_END) {
        r.code = err;
        r.message = z.msg;
        if (!r.message && err == Z_BUF_ERROR) r.message = "incomplete or truncated stream";
        if (!r.message && err == Z_DATA_ERROR) r.message = "invalid input data";
    }
    inflateEnd(&z);
    return r;
}
