// core_check: the Deflater and deflateExact against zlib's compress2, fed at
// once, in pieces and split among the workers.
#include "../../Tavolin/simpleImage_ext/core/deflate.hpp"
#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"
#include "core_check.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace core_check {

void checkDeflater(Rng& rng) {
    // The deflate of our own stands in for zlib's wherever zlib is the
    // release it was checked against (a failing probe would quietly leave
    // every save to zlib).
    check(core::deflateExactIsZlibs() == (std::strcmp(zlibVersion(), "1.2.13") == 0),
          "deflateExact agrees with zlib 1.2.13, and only with it");
    const std::size_t sizes[] = {0, 1, 2, 100, 5000, 70000, 400000, 2500000};
    for (std::size_t size : sizes) {
        const Vec data = size > 100000 ? mixedBytes(rng, size) : randomBytes(rng, size);
        const Vec expected = zlibCompress(data);
        for (int plan = 0; plan < 6; ++plan) {
            core::Bytes out;
            // Some streams start after bytes already held, and with room
            // reserved for an input of the right size, a smaller or a larger one.
            const std::size_t held = plan % 3 == 2 ? 1 + below(rng, 40) : 0;
            const Vec prefix = randomBytes(rng, held);
            check(out.append(prefix.data(), prefix.size()), "bytes before the stream");
            const std::size_t expectedInputs[] = {0, size, size / 3, size * 2 + 1000};
            const std::size_t expectedInput = expectedInputs[below(rng, 4)];
            core::Deflater deflater;
            core::Outcome o = deflater.start(&out, expectedInput);
            std::size_t at = 0, calls = 0;
            // Plan 0 hands everything over at once; plan 1 calls add() only
            // with nothing; the others use random pieces, some of them empty.
            while (o.ok() && (plan == 0   ? at < data.size()
                              : plan == 1 ? calls < 3
                                          : at < data.size() || calls < 2)) {
                std::size_t n = plan == 0            ? data.size()
                                : plan == 1          ? 0
                                : below(rng, 4) == 0 ? 0
                                                     : 1 + below(rng, size / 3 + 2);
                n = std::min(n, data.size() - at);
                o = deflater.add(core::ByteSpan(data.data() + at, n));
                at += n;
                ++calls;
            }
            if (plan == 1) {
                o = deflater.add(core::ByteSpan(data.data(), data.size()));
                at = data.size();
            }
            if (o.ok()) o = deflater.finish();
            const std::string what =
                "Deflater, " + std::to_string(size) + " bytes, plan " + std::to_string(plan);
            if (!check(o.ok(), what + ": " + describe(o))) continue;
            Vec withPrefix = prefix;
            withPrefix.insert(withPrefix.end(), expected.begin(), expected.end());
            check(at == data.size() && Vec(out.data(), out.data() + out.size()) == withPrefix,
                  what + ": stream differs from compress2's");
        }
        // deflateExact on one thread, split among the workers, and with
        // every segment parsed ahead and taken over, in pieces of every
        // size, segments as short as allowed.
        for (const int way : {0, 1, 2}) {
            struct Pieces final : core::DeflateInput {
                const Vec* data;
                Rng* rng;
                std::size_t at = 0;
                core::ByteSpan next() override {
                    const std::size_t n = std::min(data->size() - at, 1 + below(*rng, 100000));
                    at += n;
                    return {data->data() + at - n, n};
                }
            } pieces;
            pieces.data = &data;
            pieces.rng = &rng;
            core::Bytes out;
            const core::Outcome o = core::deflateExact(
                pieces, &out,
                {.expected = size, .segment = 32768, .split = way > 0, .followEverySegment = way == 2});
            check(o.ok() && Vec(out.data(), out.data() + out.size()) == expected,
                  "deflateExact, way " + std::to_string(way) + ", " + std::to_string(size) + " bytes");
        }
    }
    // A segment's parse may read 16 KiB past its segment's end, and parses
    // only where 262 bytes lie ahead. Here bytes without a repeated triple
    // (so without matches) run from a segment's start past that reach, and
    // a repeat crosses it: a repeat of 1000 bytes ends at the start, where
    // both parses meet.
    Vec straddle;
    std::vector<bool> seen(1 << 24);
    while (straddle.size() < 81920 + 400) {
        const auto byte = static_cast<std::uint8_t>(rng());
        const std::size_t n = straddle.size();
        if (n >= 2) {
            const std::size_t triple =
                std::size_t{straddle[n - 2]} << 16 | std::size_t{straddle[n - 1]} << 8 | byte;
            if (seen[triple]) continue;
            seen[triple] = true;
        }
        straddle.push_back(byte);
    }
    std::copy_n(straddle.begin() + 1000, 1000, straddle.begin() + 32768 - 1000);
    std::copy_n(straddle.begin() + 60000, 300, straddle.begin() + 81920 - 100);
    core::Bytes out;
    const core::Outcome o =
        core::deflateExact({straddle.data(), straddle.size()}, &out,
                           {.expected = straddle.size(), .segment = 32768, .followEverySegment = true});
    check(o.ok() && Vec(out.data(), out.data() + out.size()) == zlibCompress(straddle),
          "deflateExact split, a repeat across a segment's reach");
}

}  // namespace core_check
