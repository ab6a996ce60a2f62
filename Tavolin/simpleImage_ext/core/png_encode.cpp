#include "png_encode.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "deflate.hpp"
#include "rows.hpp"

namespace simg::core {

Outcome checkFilterTypes(const ScanlineSource& source) {
    if (!source.filterTypes) return {};
    for (std::int32_t y = 0; y < source.height; ++y) {
        if (source.filterTypes[y] > 4) return fail(Status::PngFilterUnsupported, source.filterTypes[y]);
    }
    return {};
}

namespace {

// Rows filtered (and deflated) between two questions whether to stop: a few
// hundred KiB of them, at least one row.
constexpr std::size_t kBand = 256 << 10;

// The scanline stream a band of rows at a time, each band filtered when asked for.
class ScanlineBands {
public:
    ScanlineBands(const ScanlineSource& source, StopCheck* stop) : source_(source), stop_(stop) {}

    // Checks the filter types and takes the room for a band.
    Outcome start() {
        if (Outcome checked = checkFilterTypes(source_); !checked.ok() || source_.height < 1) return checked;
        const bool hasAlpha = source_.alpha != nullptr;
        rowLength_ = static_cast<std::size_t>(source_.width) * (hasAlpha ? 4 : 3);
        const std::size_t stride = rowLength_ + 1;
        bandRows_ = std::max<std::size_t>(1, kBand / stride);
        // Without alpha a row of samples is the row itself; with alpha the
        // rows are gathered, the previous one kept for prediction.
        if (!band_.resize(std::min<std::size_t>(bandRows_, source_.height) * stride) ||
            !zeroRow_.assignZeroed(rowLength_) ||
            (hasAlpha && (!row_.resize(rowLength_) || !prevRow_.assignZeroed(rowLength_))))
            return fail(Status::NoMemory);
        return {};
    }

    // The next band; empty after the last one, or when `stop` said to stop
    // (asked before each band but the first; stopped() then tells).
    ByteSpan next() {
        if (y_ >= source_.height) return {};
        if (y_ > 0 && stopNow(stop_)) {
            stopped_ = true;
            y_ = source_.height;
            return {};
        }
        const bool hasAlpha = source_.alpha != nullptr;
        const std::size_t width = static_cast<std::size_t>(source_.width);
        const std::size_t stride = rowLength_ + 1;
        Byte* out = band_.data();
        const std::int32_t end =
            static_cast<std::int32_t>(std::min<std::int64_t>(y_ + bandRows_, source_.height));
        for (; y_ < end; ++y_, out += stride) {
            const std::size_t first = static_cast<std::size_t>(y_) * width;
            const Byte* current = source_.pixels + first * 3;
            const Byte* prev = y_ == 0 ? zeroRow_.data() : current - rowLength_;
            if (hasAlpha) {
                rows::gatherPixels(current, source_.alpha + first, width, row_.data());
                current = row_.data();
                prev = prevRow_.data();
            }
            out[0] = source_.filterTypes ? source_.filterTypes[y_] : 0;
            rows::filterRow(out[0], current, prev, out + 1, rowLength_, hasAlpha ? 4 : 3);
            if (hasAlpha) row_.swap(prevRow_);
        }
        return ByteSpan(band_.data(), out - band_.data());
    }

    bool stopped() const { return stopped_; }

private:
    const ScanlineSource& source_;
    StopCheck* stop_;
    std::size_t rowLength_ = 0, bandRows_ = 0;
    std::int32_t y_ = 0;
    bool stopped_ = false;
    Bytes band_, zeroRow_, row_, prevRow_;
};

// Produces the scanline stream a band at a time and hands each band to
// `consume`, which returns an Outcome.
template <class Consume>
Outcome produceScanlines(const ScanlineSource& source, StopCheck* stop, Consume&& consume) {
    ScanlineBands bands(source, stop);
    if (Outcome started = bands.start(); !started.ok()) return started;
    for (ByteSpan band; !(band = bands.next()).empty();) {
        if (Outcome taken = consume(band); !taken.ok()) return taken;
    }
    return bands.stopped() ? fail(Status::Stopped) : Outcome{};
}

// The scanline stream for deflateExact, a few hundred KiB at a time (a band
// of one long row in steps), asking `stop` between steps.
class ScanlineInput final : public DeflateInput {
public:
    ScanlineInput(ScanlineBands& bands, StopCheck* stop) : bands_(bands), stop_(stop) {}

    ByteSpan next() override {
        if (rest_.empty()) {
            rest_ = bands_.next();
        } else if (stopNow(stop_)) {
            stopped_ = true;
            rest_ = {};
        }
        const ByteSpan step = rest_.first(std::min(rest_.size(), kBand));
        rest_ = rest_.subspan(step.size());
        return step;
    }

    bool stopped() const { return stopped_ || bands_.stopped(); }

private:
    ScanlineBands& bands_;
    StopCheck* stop_;
    ByteSpan rest_;
    bool stopped_ = false;
};

bool useExactDeflate() {
#ifdef SIMPLEIMAGE_ZLIB_DEFLATE
    return false;
#else
    return deflateExactIsZlibs();
#endif
}

// compressScanlines with deflateExact.
Outcome compressScanlinesExactly(const ScanlineSource& source, Bytes* out, std::size_t scanlineBytes,
                                 StopCheck* stop) {
    // Room for the whole stream at once, as zlib's bound gives it.
    if (scanlineBytes <= ULONG_MAX) {
        const std::size_t bound = compressBound(static_cast<uLong>(scanlineBytes));
        if (bound <= SIZE_MAX - out->size()) (void)out->reserveExactly(out->size() + bound);
    }
    ScanlineBands bands(source, stop);
    if (Outcome started = bands.start(); !started.ok()) return started;
    ScanlineInput input(bands, stop);
    if (Outcome deflated = deflateExact(input, out, {.expected = scanlineBytes}); !deflated.ok())
        return deflated;
    return input.stopped() ? fail(Status::Stopped) : Outcome{};
}

}  // namespace

Outcome buildScanlines(const ScanlineSource& source, Bytes* out, StopCheck* stop) {
    out->clear();
    return produceScanlines(source, stop, [out](ByteSpan band) {
        return out->append(band.data(), band.size()) ? Outcome{} : fail(Status::NoMemory);
    });
}

Outcome compressScanlines(const ScanlineSource& source, Bytes* out, std::size_t lead, StopCheck* stop) {
    out->clear();
    if (!out->resize(lead)) return fail(Status::DeflateNoMemory);
    const std::size_t rowLength = static_cast<std::size_t>(source.width) * (source.alpha ? 4 : 3);
    const std::size_t scanlineBytes = static_cast<std::size_t>(std::max(source.height, 0)) * (rowLength + 1);
    if (useExactDeflate()) return compressScanlinesExactly(source, out, scanlineBytes, stop);
    Deflater deflater;
    Outcome outcome = deflater.start(out, scanlineBytes);
    // A band of one long row is deflated a few hundred KiB at a time, asking
    // in between; how the data is cut does not change zlib's stream.
    const auto deflateBand = [&](ByteSpan band) {
        for (;;) {
            const ByteSpan step = band.first(std::min(band.size(), kBand));
            if (Outcome added = deflater.add(step); !added.ok()) return added;
            band = band.subspan(step.size());
            if (band.empty()) return Outcome{};
            if (stopNow(stop)) return fail(Status::Stopped);
        }
    };
    if (outcome.ok()) outcome = produceScanlines(source, stop, deflateBand);
    return outcome.ok() ? deflater.finish() : outcome;
}

std::vector<std::size_t> idatPieceSizes(std::size_t total, std::span<const long long> lengths) {
    std::vector<std::size_t> sizes;
    std::size_t offset = 0;
    for (std::size_t idx = 0; idx < lengths.size() && offset < total; ++idx) {
        if (lengths[idx] <= 0) continue;
        const std::size_t left = total - offset;
        const bool last = idx == lengths.size() - 1;
        const std::size_t take =
            last ? left : std::min<std::size_t>(static_cast<std::size_t>(lengths[idx]), left);
        sizes.push_back(take);
        offset += take;
    }
    if (offset < total) sizes.push_back(total - offset);
    return sizes;
}

std::uint32_t chunkCrc(ByteSpan type, ByteSpan data) { return crc32(data, crc32(type)); }

namespace {

void putU32(Byte* at, std::uint32_t value) {
    at[0] = static_cast<Byte>(value >> 24);
    at[1] = static_cast<Byte>(value >> 16);
    at[2] = static_cast<Byte>(value >> 8);
    at[3] = static_cast<Byte>(value);
}

}  // namespace

bool frameChunksInPlace(Bytes& buffer, std::size_t lead, ByteSpan head, ByteSpan type,
                        std::span<const std::size_t> sizes, std::size_t spare) {
    const std::size_t framing = 8 + type.size();
    const std::size_t payload = buffer.size() - lead;
    const std::size_t total = head.size() + payload + sizes.size() * framing;
    if (total + spare > buffer.capacity() && !buffer.reserveExactly(total + spare)) return false;
    Byte* base = buffer.data();
    // The payload starts at or before the first chunk's data (moved down when
    // the room in front of it is larger than needed).
    const std::size_t firstData = head.size() + 4 + type.size();
    if (lead > firstData) std::memmove(base + firstData, base + lead, payload);
    const std::size_t start = std::min(lead, firstData);
    // The last piece moves first. Piece i (i > 0) is framed from
    // head + framing x i + its offset in the payload on, at or past where it
    // lies now, so the pieces still to move (below `from`) are never
    // overwritten; the first piece's length and type go below the payload.
    std::size_t from = start + payload, to = total;
    for (std::size_t i = sizes.size(); i-- > 0;) {
        const std::size_t size = sizes[i];
        from -= size;
        to -= size + 4;
        Byte* data = base + to;
        if (to != from) std::memmove(data, base + from, size);
        putU32(data + size, chunkCrc(type, {data, size}));
        to -= 4 + type.size();
        putU32(base + to, static_cast<std::uint32_t>(size));
        std::memcpy(base + to + 4, type.data(), type.size());
    }
    if (!head.empty()) std::memcpy(base, head.data(), head.size());
    return buffer.resize(total);
}

bool appendU32(Bytes& out, std::uint32_t value) {
    const Byte field[4] = {static_cast<Byte>(value >> 24), static_cast<Byte>(value >> 16),
                           static_cast<Byte>(value >> 8), static_cast<Byte>(value)};
    return out.append(field, 4);
}

bool appendChunk(Bytes& out, ByteSpan type, ByteSpan data) {
    return out.reserve(out.size() + 12 + type.size() + data.size()) &&
           appendU32(out, static_cast<std::uint32_t>(data.size())) && out.append(type.data(), type.size()) &&
           out.append(data.data(), data.size()) && appendU32(out, chunkCrc(type, data));
}

}  // namespace simg::core
