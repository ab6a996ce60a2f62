// Output files are produced in memory, then written: a save that fails
// before its last byte is known leaves the file system as it was. A file may
// end in a tail made a piece at a time while it is written, by work that
// cannot fail (a BMP's pixel rows), so that it is never held whole.
#pragma once

#include <functional>
#include <span>

#include "core/bytes.hpp"
#include "py.hpp"

namespace simg {

// The bytes of a file being produced.
class FileImage {
public:
    // Appends a bytes-like object, refused (TypeError) as a binary file's
    // write refuses anything else. Returns 0 or -1.
    int append(PyObject* bytesLike);
    // Appends bytes; MemoryError when memory is short. Returns 0 or -1.
    int append(const core::Byte* data, std::size_t size);

    core::Bytes& bytes() { return bytes_; }

    // The tail: `size` bytes after those held, made by fill(offset, piece)
    // into pieces of at most `pieceSize` bytes, `offset` counting from the
    // tail's start. fill runs with the interpreter lock released and touches
    // no Python object. The piece buffer is allocated here: MemoryError when
    // memory is short. Returns 0 or -1.
    using TailFill = std::function<void(std::size_t offset, std::span<core::Byte> piece)>;
    int setTail(std::size_t size, std::size_t pieceSize, TailFill fill);

    std::size_t size() const { return bytes_.size() + tailSize_; }

    // out.write() of the bytes held, then of the tail's pieces; with
    // `stoppable`, Ctrl-C is taken between pieces. Returns 0 or -1.
    int writeTo(PyObject* out, bool stoppable);
    // The same bytes written natively to a descriptor, the interpreter lock
    // released; with `stoppable`, Ctrl-C is taken every few milliseconds.
    // OSError as a file's write raises it. Returns 0 or -1.
    int writeTo(int fd, bool stoppable);

private:
    core::Bytes bytes_;
    std::size_t tailSize_ = 0;
    core::Bytes piece_;
    TailFill fill_;
};

// Writes the file at `path`: a file-system path is opened without truncation
// and written through open(descriptor, "wb"), anything else goes to open(path,
// "wb") as it is. An existing regular file is overwritten in place (its inode,
// permissions, owner and links are kept) under an exclusive flock, so that
// saves to one path from threads or processes leave one whole image; room for
// the new bytes is reserved first, so a full disk is reported with the old
// bytes intact; the file is cut to the new length at the end. When writing
// fails, a file this call created is removed again (only while the path still
// names it) and the error propagates. Returns 0 or -1.
int writeWholeFile(PyObject* path, FileImage& file);

}  // namespace simg
