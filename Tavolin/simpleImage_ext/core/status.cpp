/*
 * Maps each Status to the exception class it is raised as and to its message text, using one
 * constant table that is searched in order. statusKind and statusText both look up the same row,
 * so a status's kind and text always agree. A status with no row falls back to the first row,
 * which is Ok: kind None and an empty text.
 */
#include "status.hpp"

namespace simg::core {

namespace {

// One row of the table. Its text is a printf format wherever the status carries values.
struct Entry {
    Status status;
    ErrorKind kind;
    // Never null. It is empty where the row gives no text of its own, as for NoMemory, ZlibError
    // and the two stop statuses.
    const char* text;
};

// Every message the module's own refusals carry, in one place.
constexpr Entry kTable[] = {
    {Status::Ok, ErrorKind::None, ""},
    {Status::NoMemory, ErrorKind::Memory, ""},
    {Status::PixelLengthMismatch, ErrorKind::Value, "Pixel data length does not match image dimensions"},
    {Status::AlphaLengthMismatch, ErrorKind::Value, "Alpha channel length does not match image dimensions"},
    {Status::FilterCountMismatch, ErrorKind::Value, "PNG filter count does not match image height"},
    {Status::ImageTooLarge, ErrorKind::Value,
     "Image dimensions %lld x %lld are too large: at most 2147483647 bytes of samples are supported"},
    {Status::CoordinateOutOfBounds, ErrorKind::Value, "Pixel coordinate out of bounds"},
    {Status::UnsupportedFormat, ErrorKind::Value, "Unsupported image format"},
    {Status::ChunkLengthEof, ErrorKind::Value, "Unexpected EOF while reading chunk length"},
    {Status::ChunkTypeEof, ErrorKind::Value, "Unexpected EOF while reading chunk type"},
    {Status::ChunkDataEof, ErrorKind::Value, "Unexpected EOF while reading chunk data"},
    {Status::ChunkCrcEof, ErrorKind::Value, "Unexpected EOF while reading chunk CRC"},
    {Status::ChunkCorrupted, ErrorKind::Value, "Corrupted PNG chunk detected"},
    {Status::PngSignature, ErrorKind::Value, "Unsupported PNG signature"},
    {Status::PngHeaderIncomplete, ErrorKind::Value, "Incomplete PNG header information"},
    {Status::PngBitDepth, ErrorKind::Value, "Only 8-bit PNG images are supported"},
    {Status::PngColorType, ErrorKind::Value, "Only RGB/RGBA PNG images are supported"},
    {Status::PngConfiguration, ErrorKind::Value,
     "Unsupported PNG configuration (compression/filter/interlace)"},
    {Status::PngTooLarge, ErrorKind::Value,
     "PNG image dimensions %lld x %lld are too large: at most 2147483647 bytes of image data are "
     "supported"},
    {Status::PngDataMalformed, ErrorKind::Value, "Malformed PNG image data"},
    {Status::PngFilterUnsupported, ErrorKind::Value, "Unsupported PNG filter: %lld"},
    {Status::ZlibError, ErrorKind::Zlib, ""},
    {Status::InflateNoMemory, ErrorKind::Memory, "Out of memory while decompressing data"},
    {Status::DeflateNoMemory, ErrorKind::Memory, "Out of memory while compressing data"},
    {Status::InputStopped, ErrorKind::None, ""},
    {Status::Stopped, ErrorKind::None, ""},
    {Status::BmpHeader, ErrorKind::Value, "Unsupported BMP header"},
    {Status::BmpDibHeaderCorrupted, ErrorKind::Value, "Corrupted BMP DIB header"},
    {Status::BmpInfoHeaderOnly, ErrorKind::Value, "Only BITMAPINFOHEADER BMP files are supported"},
    {Status::BmpFormatUnsupported, ErrorKind::Value, "Only uncompressed 24-bit BMP files are supported"},
    {Status::NegativeCount, ErrorKind::Value, "negative count"},
    {Status::BmpTooLarge, ErrorKind::Value,
     "BMP image dimensions %lld x %lld are too large: at most 2147483647 bytes of samples are "
     "supported"},
    {Status::BmpPixelsIncomplete, ErrorKind::Value, "Incomplete BMP pixel data"},
};

// Walks the rows in order and returns the first whose status matches. For example, NegativeCount
// reaches its row and yields Value with "negative count". The table is small, so a linear scan
// costs little per refusal.
const Entry& entry(Status status) {
    for (const Entry& e : kTable) {
        if (e.status == status) return e;
    }
    // A status missing from the table reads as Ok's row, with kind None and empty text, rather
    // than failing.
    return kTable[0];
}

}  // namespace

// The kind decides which exception class the binding raises.
ErrorKind statusKind(Status status) { return entry(status).kind; }

// The returned text lives in static storage, so the caller may keep the pointer.
const char* statusText(Status status) { return entry(status).text; }

}  // namespace simg::core
