#include "png_decode.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "pages.hpp"
#include "pool.hpp"
#include "rows.hpp"
#include "worker_sink.hpp"

namespace simg::core {

Status checkPngHeader(const PngHeader& header) {
    for (std::int32_t value : header.field) {
        if (value == -1) return Status::PngHeaderIncomplete;
    }
    const std::int32_t* f = header.field;
    if (f[PngHeader::BitDepth] != 8) return Status::PngBitDepth;
    if (f[PngHeader::ColorType] != 2 && f[PngHeader::ColorType] != 6) return Status::PngColorType;
    if (f[PngHeader::Compression] != 0 || f[PngHeader::FilterMethod] != 0 || f[PngHeader::Interlace] != 0)
        return Status::PngConfiguration;
    return Status::Ok;
}

Outcome pngGeometry(const PngHeader& header, PngGeometry* geometry) {
    const std::int32_t width = header.field[PngHeader::Width];
    const std::int32_t height = header.field[PngHeader::Height];
    const int bytesPerPixel = header.field[PngHeader::ColorType] == 6 ? 4 : 3;
    // Formed in 64 bits from factors below 2**31, so no product overflows
    // before it is compared with the 32-bit limit.
    const std::int64_t rowLength = std::int64_t{width} * bytesPerPixel;
    const std::int64_t pixelCount = std::int64_t{width} * height;
    if (width < 0 || height < 0 || rowLength >= INT32_MAX || pixelCount > INT32_MAX / 3 ||
        height * (rowLength + 1) > INT32_MAX)
        return fail(Status::PngTooLarge, width, height);
    *geometry = {width, height, bytesPerPixel, static_cast<std::size_t>(rowLength), height * (rowLength + 1)};
    return {};
}

namespace {

// The rows worked on between two questions whether to stop: a few hundred KiB
// of them (at least one row).
constexpr std::size_t kBand = 256 << 10;

// Image data from which on rows are decoded on a worker while the inflater
// goes on (when it compresses well enough: see WorkerSink).
constexpr std::int64_t kPipelineFrom = 1 << 20;

std::int64_t bandRows(std::size_t stride) {
    return static_cast<std::int64_t>(std::max<std::size_t>(1, kBand / stride));
}

// Reconstructs complete filtered rows into the planes, one after another.
class RowDecoder {
public:
    // initialRows: how many rows to make room for at first, when the data
    // present suggests more than a few.
    RowDecoder(const PngGeometry& geometry, ImageStore& store, std::int64_t initialRows)
        : g_(geometry), store_(store), initialRows_(initialRows) {}

    std::int64_t rowsDone() const { return y_; }

    // Makes room for the rows before `rows` ahead of decode(), which then
    // never asks the store. False, and short of memory from then on, when
    // memory is short.
    bool holdUpTo(std::int64_t rows) {
        if (outOfMemory_) return false;
        if (holdRows(std::min<std::int64_t>(rows, g_.height) - y_)) return true;
        outOfMemory_ = true;
        return false;
    }
    // Whether there is room for the rows before `rows`; asked while a
    // worker may decode.
    bool holds(std::int64_t rows) const { return std::min<std::int64_t>(rows, g_.height) <= heldRows_; }
    bool complete() const { return y_ == g_.height; }
    bool outOfMemory() const { return outOfMemory_; }
    int unsupportedFilter() const { return unsupportedFilter_; }

    // Decodes `count` consecutive rows (filter byte, then rowLength bytes
    // each) starting at `data`. False when memory ran short.
    bool decode(const Byte* data, std::int64_t count) {
        const std::size_t stride = g_.rowLength + 1;
        for (std::int64_t i = 0; i < count;) {
            // Two Paeth rows in a row are reconstructed together.
            const std::int64_t rows = i + 1 < count && data[0] == 4 && data[stride] == 4 ? 2 : 1;
            if (!holdRows(rows) || !(rows == 2 ? decodePaethPair(data, stride) : decodeRow(data))) {
                outOfMemory_ = true;
                return false;
            }
            y_ += rows;
            i += rows;
            data += static_cast<std::size_t>(rows) * stride;
        }
        keepPrevious();
        return true;
    }

    // Appends the image data of rows [0, rowsDone()) as the file held it:
    // each row filtered again with its filter type. NoMemory when memory is
    // short; Stopped when `stop`, asked after each band of rows, says so.
    Outcome appendFilteredRows(Bytes* out, StopCheck* stop) const {
        Bytes row, prev, filtered;
        if (!row.resize(g_.rowLength) || !prev.assignZeroed(g_.rowLength) || !filtered.resize(g_.rowLength) ||
            !out->reserve(out->size() + static_cast<std::size_t>(y_) * (g_.rowLength + 1)))
            return fail(Status::NoMemory);
        const std::int64_t band = bandRows(g_.rowLength + 1);
        for (std::int64_t y = 0; y < y_; ++y) {
            if (y > 0 && y % band == 0 && stopNow(stop)) return fail(Status::Stopped);
            const std::size_t first = static_cast<std::size_t>(y) * g_.width;
            rows::gatherPixels(planes_.pixels + first * 3, planes_.alpha ? planes_.alpha + first : nullptr,
                               static_cast<std::size_t>(g_.width), row.data());
            const Byte filterType = planes_.filterTypes[y];
            rows::filterRow(filterType > 4 ? 0 : filterType, row.data(), prev.data(), filtered.data(),
                            g_.rowLength, static_cast<std::size_t>(g_.bytesPerPixel));
            out->append(&filterType, 1);
            out->append(filtered.data(), g_.rowLength);
            row.swap(prev);
        }
        return {};
    }

private:
    // Room in the planes for `count` rows from row y_ on, grown geometrically.
    bool holdRows(std::int64_t count) {
        if (y_ + count <= heldRows_) return true;
        std::int64_t rows = std::max<std::int64_t>({y_ + count, heldRows_ * 2, initialRows_, 64});
        rows = std::min<std::int64_t>(rows, g_.height);
        if (!store_.holdRows(rows, &planes_)) return false;
        heldRows_ = rows;
        return true;
    }

    bool decodeRow(const Byte* row) {
        // A row of an unknown filter type is refused in the end; until then it
        // is taken as filter type 0, so that every row can be filtered again
        // into the bytes it came from.
        Byte filterType = row[0];
        planes_.filterTypes[y_] = filterType;
        if (filterType > 4) {
            if (unsupportedFilter_ < 0) unsupportedFilter_ = filterType;
            filterType = 0;
        }
        if (y_ == 0 && !zeroRow_.assignZeroed(g_.rowLength)) return false;
        const std::size_t first = static_cast<std::size_t>(y_) * g_.width;
        if (g_.bytesPerPixel == 3) {
            // An RGB row is its own sample row: reconstruct straight into the
            // samples, predicting from the row above them.
            Byte* recon = planes_.pixels + first * 3;
            const Byte* prev = y_ == 0 ? zeroRow_.data() : recon - g_.rowLength;
            rows::applyPngFilter(filterType, row + 1, prev, recon, g_.rowLength, 3);
            return true;
        }
        if (y_ == 0 && (!prev_.assignZeroed(g_.rowLength) || !recon_.resize(g_.rowLength))) return false;
        if (filterType == 0) {
            // The row is its own reconstruction: split straight from the
            // data, which stays the previous row while the band holds it.
            rows::scatterPixels(row + 1, g_.width, 4, planes_.pixels + first * 3, planes_.alpha + first);
            previous_ = row + 1;
            return true;
        }
        rows::applyPngFilter(filterType, row + 1, previous(), recon_.data(), g_.rowLength, 4);
        rows::scatterPixels(recon_.data(), g_.width, 4, planes_.pixels + first * 3, planes_.alpha + first);
        prev_.swap(recon_);
        previous_ = nullptr;
        return true;
    }

    // Rows y_ and y_ + 1, both of filter type 4 (Paeth).
    bool decodePaethPair(const Byte* row, std::size_t stride) {
        planes_.filterTypes[y_] = 4;
        planes_.filterTypes[y_ + 1] = 4;
        if (y_ == 0 && !zeroRow_.assignZeroed(g_.rowLength)) return false;
        const std::size_t first = static_cast<std::size_t>(y_) * g_.width;
        if (g_.bytesPerPixel == 3) {
            Byte* recon = planes_.pixels + first * 3;
            const Byte* prev = y_ == 0 ? zeroRow_.data() : recon - g_.rowLength;
            rows::applyPaethTwoRows(row + 1, row + stride + 1, prev, recon, recon + g_.rowLength,
                                    g_.rowLength, 3);
            return true;
        }
        if (y_ == 0 && (!prev_.assignZeroed(g_.rowLength) || !recon_.resize(g_.rowLength))) return false;
        if (second_.size() != g_.rowLength && !second_.resize(g_.rowLength)) return false;
        rows::applyPaethTwoRows(row + 1, row + stride + 1, previous(), recon_.data(), second_.data(),
                                g_.rowLength, 4);
        const std::size_t width = static_cast<std::size_t>(g_.width);
        rows::scatterPixels(recon_.data(), width, 4, planes_.pixels + first * 3, planes_.alpha + first);
        rows::scatterPixels(second_.data(), width, 4, planes_.pixels + (first + width) * 3,
                            planes_.alpha + first + width);
        prev_.swap(second_);
        previous_ = nullptr;
        return true;
    }

    // The previous reconstructed row of an RGBA image: prev_, or the data of
    // a row of filter type 0 in the band being decoded.
    const Byte* previous() const { return previous_ ? previous_ : prev_.data(); }

    // Before the band moves on: a previous row in it is copied into prev_.
    void keepPrevious() {
        if (!previous_) return;
        if (g_.rowLength != 0) std::memcpy(prev_.data(), previous_, g_.rowLength);  // no buffer for width 0
        previous_ = nullptr;
    }

    const PngGeometry& g_;
    ImageStore& store_;
    const std::int64_t initialRows_;
    ImagePlanes planes_;
    std::int64_t heldRows_ = 0;
    std::int64_t y_ = 0;
    Bytes zeroRow_, prev_, recon_, second_;
    const Byte* previous_ = nullptr;  // see previous()
    int unsupportedFilter_ = -1;
    bool outOfMemory_ = false;
};

// Receives inflated bytes in a band of whole rows that is decoded as soon as
// rows are complete, so inflation runs in large pieces while only a band of
// filtered rows is held. Bytes beyond the image go to a scratch window and
// are only counted. Whether to stop is `stop`'s answer.
class BandSink final : public InflateSink, public WorkerSink::Owner {
public:
    BandSink(const PngGeometry& geometry, RowDecoder& rows, StopCheck* stop)
        : stride_(geometry.rowLength + 1),
          height_(geometry.height),
          expected_(static_cast<std::size_t>(geometry.expected)),
          rows_(rows),
          stop_(stop) {}

    std::span<Byte> room() override {
        if (rows_.complete() || outOfMemory() || !ensureRoom()) return scratchRoom();
        return {band_.data() + filled_, band_.capacity() - filled_};
    }

    void filled(std::size_t count) override {
        if (rows_.complete() || outOfMemory()) {
            if (count) beyondImage();
            return;
        }
        filled_ += count;
        const std::int64_t ready = std::min<std::int64_t>(filled_ / stride_, height_ - rows_.rowsDone());
        if (ready == 0) return;
        rows_.decode(band_.data(), ready);
        const std::size_t used = static_cast<std::size_t>(ready) * stride_;
        std::memmove(band_.data(), band_.data() + used, filled_ - used);
        filled_ -= used;
        if (rows_.complete() && filled_) beyondImage();
    }

    // Whole rows are decoded where the inflater holds them, while they are in
    // cache; only a row's start before a gap, and bytes beyond the image, go
    // through the band (or the scratch room).
    void take(std::span<const Byte> bytes) override {
        std::size_t at = 0;
        if (filled_ > 0 && !rows_.complete()) {  // the rest of a row begun in the band
            at = std::min(bytes.size(), stride_ - filled_);
            InflateSink::take(bytes.first(at));
        }
        if (!rows_.complete() && !outOfMemory()) {
            const std::int64_t whole = std::min<std::int64_t>(
                static_cast<std::int64_t>((bytes.size() - at) / stride_), height_ - rows_.rowsDone());
            if (whole > 0) {
                rows_.decode(bytes.data() + at, whole);
                at += static_cast<std::size_t>(whole) * stride_;
            }
        }
        InflateSink::take(bytes.subspan(at));
    }

    bool stopNow() override { return core::stopNow(stop_); }
    std::size_t expectedSize() const override { return expected_; }

    // Room in the planes for every row the first `total` bytes complete, made
    // before a worker decodes them: the store may need the calling thread.
    bool prepared(std::size_t total) const override {
        return rows_.holds(static_cast<std::int64_t>(total / stride_));
    }
    void prepare(std::size_t total) override {
        (void)rows_.holdUpTo(static_cast<std::int64_t>(total / stride_));
    }

    bool outOfMemory() const { return outOfMemory_ || rows_.outOfMemory(); }

    // Freezes `input` at the first byte beyond the image: those bytes are
    // only counted, and only the input can give them again.
    void freezeBeyondImage(ArrivingInput* input) { input_ = input; }

    // Appends the bytes of an incomplete row.
    bool appendPartialRow(Bytes* out) const { return rows_.complete() || out->append(band_.data(), filled_); }

private:
    // A band with room for more bytes: a few hundred KiB of whole rows (small
    // enough to stay in cache while its rows are decoded), never beyond the
    // image; a row longer than that is gathered in a band that doubles as its
    // bytes arrive.
    bool ensureRoom() {
        if (filled_ < band_.capacity()) return true;
        std::size_t capacity;
        if (band_.capacity() == 0) {
            capacity = stride_ <= kBand ? kBand / stride_ * stride_ : kBand;
        } else {
            capacity = std::min(band_.capacity() * 2, stride_);
        }
        capacity = std::min(capacity, expected_);
        if (capacity > band_.capacity() && band_.reserveExactly(capacity)) return true;
        outOfMemory_ = true;
        return false;
    }

    void beyondImage() {
        if (input_) input_->freeze();
    }

    // Where bytes beyond the image go, only to be counted.
    std::span<Byte> scratchRoom() {
        if (scratch_.capacity() == 0 && !scratch_.reserve(kScratch)) {
            outOfMemory_ = true;
            return spare_;
        }
        return {scratch_.data(), scratch_.capacity()};
    }

    static constexpr std::size_t kScratch = 64 << 10;
    const std::size_t stride_;
    const std::int64_t height_;
    const std::size_t expected_;
    RowDecoder& rows_;
    StopCheck* const stop_;
    ArrivingInput* input_ = nullptr;
    Bytes band_, scratch_;
    std::size_t filled_ = 0;
    bool outOfMemory_ = false;
    Byte spare_[16];  // room of last resort when not even the scratch window could be had
};

// Whether rows are decoded on a worker while the inflater goes on.
bool pipelines(const PngGeometry& geometry) {
    return geometry.expected >= kPipelineFrom && poolWorkers() > 0;
}

Outcome rowsOutcome(const RowDecoder& rows) {
    if (rows.outOfMemory()) return fail(Status::NoMemory);
    if (rows.unsupportedFilter() >= 0) return fail(Status::PngFilterUnsupported, rows.unsupportedFilter());
    return {};
}

}  // namespace

Outcome decodePngData(const PngGeometry& geometry, std::span<const ByteSpan> idat, std::size_t sizeHint,
                      ImageStore& store, StopCheck* stop) {
    RowDecoder rows(geometry, store, static_cast<std::int64_t>(sizeHint / (geometry.rowLength + 1)));
    BandSink sink(geometry, rows, stop);
    std::int64_t inflated = 0;
    Outcome outcome;
    std::uint64_t compressed = 0;
    for (const ByteSpan piece : idat) compressed += piece.size();
    if (pipelines(geometry) && static_cast<std::uint64_t>(geometry.expected) >= kWorkerRatio * compressed) {
        WorkerSink pipelined(sink, sink, sink.expectedSize());
        outcome = inflateStream(idat, pipelined, &inflated);
    } else {
        outcome = inflateStream(idat, sink, &inflated);
    }
    if (!outcome.ok()) return outcome;
    if (sink.outOfMemory()) return fail(Status::NoMemory);
    if (inflated != geometry.expected) return fail(Status::PngDataMalformed);
    return rowsOutcome(rows);
}

namespace {

// Rows to make room for while the data has said nothing yet of its size.
std::int64_t roomAtFirst(const PngGeometry& geometry) {
    const std::int64_t planes = std::int64_t{kRoomAtOnce};  // 3 bytes of samples and 1 of alpha a pixel
    return std::min<std::int64_t>(geometry.height,
                                  planes / std::max<std::int64_t>(std::int64_t{geometry.width} * 4, 1));
}

}  // namespace

struct PngDataStream::State {
    State(const PngGeometry& geometry, ImageStore& store, StopCheck* stop)
        : rows(geometry, store, roomAtFirst(geometry)),
          sink(geometry, rows, stop),
          pipelined(sink, sink, sink.expectedSize()) {}
    RowDecoder rows;
    BandSink sink;
    WorkerSink pipelined;
};

PngDataStream::PngDataStream(const PngGeometry& geometry, ImageStore& store, StopCheck* stop)
    : geometry_(geometry), stop_(stop), state_(new (std::nothrow) State(geometry_, store, stop)) {}

PngDataStream::~PngDataStream() { delete state_; }

Outcome PngDataStream::inflate(ArrivingInput& input) {
    if (!state_) return inflation_ = fail(Status::NoMemory);
    if (pipelines(geometry_)) {
        state_->pipelined.freezeBeyond(&input);
        inflation_ = inflateStream(input, state_->pipelined, &inflated_);
        state_->pipelined.close();
        state_->pipelined.freezeBeyond(nullptr);
    } else {
        state_->sink.freezeBeyondImage(&input);
        inflation_ = inflateStream(input, state_->sink, &inflated_);
        state_->sink.freezeBeyondImage(nullptr);
    }
    return inflation_;
}

bool PngDataStream::sameImage(const PngGeometry& g) const {
    return g.width == geometry_.width && g.height == geometry_.height &&
           g.bytesPerPixel == geometry_.bytesPerPixel;
}

Outcome PngDataStream::finish(const PngGeometry& geometry, ArrivingInput& input, ImageStore& store) {
    if (!inflation_.ok()) return inflation_;
    if (state_->sink.outOfMemory()) return fail(Status::NoMemory);
    if (inflated_ != geometry.expected) return fail(Status::PngDataMalformed);
    if (sameImage(geometry)) return rowsOutcome(state_->rows);
    return decodeAgain(geometry, input, store);
}

// The image data up to the input's last mark comes from the rows decoded
// for the first header, filtered again; zlib inflates the rest from there.
Outcome PngDataStream::decodeAgain(const PngGeometry& geometry, ArrivingInput& input, ImageStore& store) {
    const InflatePoint point = input.lastMark();
    Bytes before;
    if (Outcome filtered = state_->rows.appendFilteredRows(&before, stop_); !filtered.ok()) return filtered;
    if (!state_->sink.appendPartialRow(&before)) return fail(Status::NoMemory);
    before.resize(static_cast<std::size_t>(point.total));  // the mark lies within what was decoded
    RowDecoder rows(geometry, store, geometry.height);
    BandSink sink(geometry, rows, stop_);
    for (std::size_t done = 0; done < before.size();) {
        const std::span<Byte> room = sink.room();
        const std::size_t step = std::min(room.size(), before.size() - done);
        std::memcpy(room.data(), before.data() + done, step);
        sink.filled(step);
        done += step;
        if (sink.stopNow()) return fail(Status::Stopped);
    }
    input.rewind(point.bit / 8);
    std::int64_t total = 0;
    Outcome outcome = inflateFrom(input, point, {before.data(), before.size()}, sink, &total);
    if (!outcome.ok()) return outcome;
    if (sink.outOfMemory()) return fail(Status::NoMemory);
    return rowsOutcome(rows);
}

Outcome decodeInflatedPngData(const PngGeometry& geometry, ByteSpan raw, ImageStore& store, StopCheck* stop) {
    if (static_cast<std::int64_t>(raw.size()) != geometry.expected) return fail(Status::PngDataMalformed);
    RowDecoder rows(geometry, store, geometry.height);  // every row is present
    const std::size_t stride = geometry.rowLength + 1;
    const std::int64_t band = bandRows(stride);
    for (std::int64_t y = 0; y < geometry.height; y += band) {
        if (!rows.decode(raw.data() + static_cast<std::size_t>(y) * stride,
                         std::min(band, geometry.height - y)))
            break;
        if (stopNow(stop)) return fail(Status::Stopped);
    }
    return rowsOutcome(rows);
}

}  // namespace simg::core
