// Output files are produced whole in memory, then written: a save that fails
// before its last byte is known leaves the file system as it was.
#pragma once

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

private:
    core::Bytes bytes_;
};

// open(path, "wb"), one write of the whole file, close. An existing file is
// overwritten in place (its permissions, owner and links are kept); when
// writing or closing fails, a file this call created is removed again and the
// error propagates. Returns 0 or -1.
int writeWholeFile(PyObject* path, FileImage& file);

}  // namespace simg
