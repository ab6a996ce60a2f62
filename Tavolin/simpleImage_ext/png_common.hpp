// What the PNG bindings share: small helpers over Python values, the chunk
// CRC through the module's zlib, and one chunk read through a stream's own
// reads (the module's _readChunk).
#pragma once

#include <cstring>

#include "core/zstream.hpp"
#include "services.hpp"

namespace simg::png {

Ref pyInt(long long value);
core::ByteSpan bytesSpan(PyObject* bytes);
Ref newBytes(core::ByteSpan data);
// obj == the literal bytes, with the host's equality for anything but exact
// bytes. Inline, so that the comparison of exact bytes with a literal of known
// size (a chunk type, several per chunk) is a few instructions.
int equalsBytesSlowly(PyObject* obj, const char* literal, Py_ssize_t size);
inline int equalsBytes(PyObject* obj, const char* literal, Py_ssize_t size) {
    if (PyBytes_CheckExact(obj))
        return PyBytes_GET_SIZE(obj) == size && std::memcmp(PyBytes_AS_STRING(obj), literal, size) == 0;
    return equalsBytesSlowly(obj, literal, size);
}
// Raises the status's refusal. Returns null.
PyObject* raise(core::Status status);
// The chunk CRC: zlib.crc32 of the type, continued over the data, masked to
// 32 bits.
Ref chunkCrc(PyObject* chunkType, PyObject* data);
// What _readChunk returns at the end of the stream: (b"", b"").
PyObject* endOfChunks();
// One chunk read from the stream: (type, data), or (b"", b"") at its end.
PyObject* readChunkFrom(PyObject* stream);
// The module's _makeChunk(chunkType, data), run directly while it is the
// module's own function.
PyObject* makeChunk(PyObject*, PyObject* const* argv);

}  // namespace simg::png
