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
    // tail's start. The piece buffer is allocated here: MemoryError when
    // memory is short. Returns 0 or -1.
    using TailFill = std::function<void(std::size_t offset, std::span<core::Byte> piece)>;
    int setTail(std::size_t size, std::size_t pieceSize, TailFill fill);

    std::size_t size() const { return bytes_.size() + tailSize_; }

private:
    friend int writeWholeFile(PyObject* path, FileImage& file);

    core::Bytes bytes_;
    std::size_t tailSize_ = 0;
    core::Bytes piece_;
    TailFill fill_;
};

// open(path, "wb"), the bytes held in one write and the tail's pieces one
// write each, close. An existing file is overwritten in place (its
// permissions, owner and links are kept); when writing or closing fails, a
// file this call created is removed again and the error propagates. Returns
// 0 or -1.
int writeWholeFile(PyObject* path, FileImage& file);

}  // namespace simg
