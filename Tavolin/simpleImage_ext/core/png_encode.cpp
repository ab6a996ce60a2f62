#include "png_encode.hpp"

#include <algorithm>
#include <cstring>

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

// Produces the scanline stream a band of rows at a time and hands each band
// to `consume`, which returns an Outcome; then asks `stop`.
template <class Consume>
Outcome produceScanlines(const ScanlineSource& source, StopCheck* stop, Consume&& consume) {
    if (Outcome checked = checkFilterTypes(source); !checked.ok() || source.height < 1) return checked;
    const bool hasAlpha = source.alpha != nullptr;
    const std::size_t bytesPerPixel = hasAlpha ? 4 : 3;
    const std::size_t width = static_cast<std::size_t>(source.width);
    const std::size_t rowLength = width * bytesPerPixel;
    const std::size_t stride = rowLength + 1;
    const std::size_t bandRows = std::max<std::size_t>(1, kBand / stride);
    // Without alpha a row of samples is the row itself; with alpha the rows
    // are gathered, the previous one kept for prediction.
    Bytes band, zeroRow, row, prevRow;
    if (!band.resize(std::min<std::size_t>(bandRows, source.height) * stride) ||
        !zeroRow.assignZeroed(rowLength) ||
        (hasAlpha && (!row.resize(rowLength) || !prevRow.assignZeroed(rowLength))))
        return fail(Status::NoMemory);
    for (std::int32_t y = 0; y < source.height;) {
        Byte* out = band.data();
        const std::int32_t end =
            static_cast<std::int32_t>(std::min<std::int64_t>(y + bandRows, source.height));
        for (; y < end; ++y, out += stride) {
            const std::size_t first = static_cast<std::size_t>(y) * width;
            const Byte* current = source.pixels + first * 3;
            const Byte* prev = y == 0 ? zeroRow.data() : current - rowLength;
            if (hasAlpha) {
                rows::gatherPixels(current, source.alpha + first, width, row.data());
                current = row.data();
                prev = prevRow.data();
            }
            out[0] = source.filterTypes ? source.filterTypes[y] : 0;
            rows::filterRow(out[0], current, prev, out + 1, rowLength, bytesPerPixel);
            if (hasAlpha) row.swap(prevRow);
        }
        if (Outcome taken = consume(ByteSpan(band.data(), out - band.data())); !taken.ok()) return taken;
        if (stopNow(stop)) return fail(Status::Stopped);
    }
    return {};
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
    Deflater deflater;
    const std::size_t rowLength = static_cast<std::size_t>(source.width) * (source.alpha ? 4 : 3);
    const std::size_t scanlineBytes = static_cast<std::size_t>(std::max(source.height, 0)) * (rowLength + 1);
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
