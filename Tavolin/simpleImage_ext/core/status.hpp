// Outcomes of the codec core and the one table of their texts.
//
// The core reports every refusal as a Status; the binding turns it into the
// exception the module raises, with the text from statusText().
#pragma once

namespace simg::core {

enum class Status {
    Ok,
    NoMemory,
    // Image record and pixel access
    PixelLengthMismatch,
    AlphaLengthMismatch,
    FilterCountMismatch,
    ImageTooLarge,
    CoordinateOutOfBounds,
    // Source intake
    UnsupportedFormat,
    // PNG chunk framing
    ChunkLengthEof,
    ChunkTypeEof,
    ChunkDataEof,
    ChunkCrcEof,
    ChunkCorrupted,
    // PNG decoder
    PngSignature,
    PngHeaderIncomplete,
    PngBitDepth,
    PngColorType,
    PngConfiguration,
    PngTooLarge,
    PngDataMalformed,
    PngFilterUnsupported,
    // zlib, worded as the interpreter's zlib module words it
    ZlibError,
    InflateNoMemory,
    DeflateNoMemory,
    InputStopped,  // the input's owner ended it early and reports why itself
    Stopped,       // the work's owner asked it to stop (StopCheck) and reports why itself
    // BMP
    BmpHeader,
    BmpDibHeaderCorrupted,
    BmpInfoHeaderOnly,
    BmpFormatUnsupported,
    NegativeCount,
    BmpTooLarge,
    BmpPixelsIncomplete,
};

// The exception class a status is raised as.
enum class ErrorKind { None, Value, Memory, Zlib };

// What the core reports: a status and, where the text carries values, those
// values (a filter type, dimensions, zlib's code, message and context).
struct Outcome {
    Status status = Status::Ok;
    long long first = 0;            // filter type, zlib code or width
    long long second = 0;           // height
    const char* detail = nullptr;   // zlib's own message, if it gave one
    const char* context = nullptr;  // zlib: "while decompressing data", ...

    bool ok() const { return status == Status::Ok; }
};

inline Outcome fail(Status status, long long first = 0, long long second = 0) {
    return {status, first, second, nullptr, nullptr};
}

// The exception class and text of a status. Texts of statuses that carry
// values are printf formats: PngFilterUnsupported takes first (%lld), the
// TooLarge ones first and second (%lld x %lld). ZlibError is formatted by
// the binding from the outcome's code, context and detail.
ErrorKind statusKind(Status status);
const char* statusText(Status status);

}  // namespace simg::core
