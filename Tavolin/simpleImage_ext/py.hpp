// Small helpers over the CPython C API shared by every unit of the module:
// an owning reference handle, the module namespace lookup and integer conversion.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace simg {

// Owns one strong reference (or none). Move-only; releases in its destructor,
// so error paths never pair Py_DECREF by hand.
class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) Py_XSETREF(obj_, std::exchange(other.obj_, nullptr));
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (may be null after a failed call).
    static Ref steal(PyObject* obj) {
        Ref r;
        r.obj_ = obj;
        return r;
    }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* obj) {
        Py_XINCREF(obj);
        return steal(obj);
    }

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    PyObject* obj_ = nullptr;
};

// Interned attribute and global names, created once by the execution step.
#define SIMG_NAMES(X)                                 \
    X(BytesIO, "BytesIO")                             \
    X(Path, "Path")                                   \
    X(PNG_SIGNATURE, "PNG_SIGNATURE")                 \
    X(Union, "Union")                                 \
    X(struct_, "struct")                              \
    X(zlib, "zlib")                                   \
    X(pack, "pack")                                   \
    X(unpack, "unpack")                               \
    X(crc32, "crc32")                                 \
    X(compress, "compress")                           \
    X(decompress, "decompress")                       \
    X(readChunk, "_readChunk")                        \
    X(makeChunk, "_makeChunk")                        \
    X(splitIdatPayload, "_split_idat_payload")        \
    X(writePng, "_writePng")                          \
    X(writePngWithChunks, "_writePngWithChunks")      \
    X(writeBmp, "_writeBmp")                          \
    X(streamToImage, "_streamToImage")                \
    X(read, "read")                                   \
    X(readinto, "readinto")                           \
    X(release, "release")                             \
    X(seek, "seek")                                   \
    X(tell, "tell")                                   \
    X(getvalue, "getvalue")                           \
    X(write, "write")                                 \
    X(get, "get")                                     \
    X(enter, "__enter__")                             \
    X(exit, "__exit__")                               \
    X(open, "open")                                   \
    X(print, "print")                                 \
    X(modeRead, "rb")                                 \
    X(modeWrite, "wb")                                \
    X(emptyText, "")                                  \
    X(u32be, ">I")                                    \
    X(ihdrFormat, ">IIBBBBB")                         \
    X(bmpFileHeaderFormat, "<IHHI")                   \
    X(u32le, "<I")                                    \
    X(bmpInfoReadFormat, "<iiHHIIiiII")               \
    X(bmpInfoWriteFormat, "<IIIHHIIIIII")             \
    X(add_note, "add_note")                           \
    X(empty, "empty")                                 \
    X(inspect, "inspect")                             \
    X(Parameter, "Parameter")                         \
    X(POSITIONAL_OR_KEYWORD, "POSITIONAL_OR_KEYWORD") \
    X(Signature, "Signature")                         \
    X(annotation, "annotation")                       \
    X(defaultValue, "default")                        \
    X(return_annotation, "return_annotation")         \
    X(returnKey, "return")

struct Names {
#define SIMG_DECLARE_NAME(field, text) PyObject* field;
    SIMG_NAMES(SIMG_DECLARE_NAME)
#undef SIMG_DECLARE_NAME
};
extern Names names;

// Binds the module namespace that late lookups read; called once by the
// execution step, which also interns the names above.
int initModuleGlobals(PyObject* moduleDict);

// The module namespace (a borrowed reference).
PyObject* moduleGlobals();

// The object bound to `name` in the module namespace at the moment of the call,
// falling back to the built-in names; NameError when neither has it.
Ref lookupGlobal(PyObject* name);

// Has a dict watcher count the changes to these dicts, which the late lookups
// read: the module namespace and the dicts of the modules whose functions are
// stood in for. Without a watcher (none left to have), nothing is counted.
void watchLateLookups(std::initializer_list<PyObject*> dicts);

// The count of changes to the watched dicts, never 0 while they are all
// watched; 0 otherwise. What a lookup in them found holds as long as the
// count is the one read before the lookup.
std::uint64_t lateLookupsChanges();

// module.attr(args...), with `module` looked up in the namespace at the moment
// of the call, so a replacement bound on the module takes effect.
Ref callService(PyObject* module, PyObject* attr, std::initializer_list<PyObject*> args);

// obj.name(args...).
Ref callMethod(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args);

// stream.read(n)
Ref readFrom(PyObject* stream, long long n);

// struct.unpack(format, data) with the module's `struct`, as exactly n values.
int unpackFields(PyObject* format, PyObject* data, Py_ssize_t n, Ref* out);

// The built-in function `name` (open, print), whatever the module binds.
Ref builtin(PyObject* name);

// The two halves of `with manager as value:`. enterContext returns the value
// of __enter__ and stores the bound __exit__; exitContext calls it with the
// body's outcome (a null result means the body raised) and returns the result,
// None when __exit__ suppressed the exception.
Ref enterContext(PyObject* manager, Ref* exit);
Ref exitContext(PyObject* exit, Ref result);

// Runs body(value) inside `with manager as value:`, so __exit__ runs on every
// way out.
template <class Body>
Ref withContext(PyObject* manager, Body&& body) {
    Ref exit;
    Ref value = enterContext(manager, &exit);
    if (!value) return {};
    return exitContext(exit.get(), body(value.get()));
}

// A held view of an object's bytes, released on destruction.
class ByteView {
public:
    ByteView() = default;
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    ~ByteView() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Any bytes-like object, read only. Returns 0 or -1.
    int acquire(PyObject* obj);
    // A writable one-dimensional buffer of unsigned bytes (a bytearray, a
    // memoryview of one, strided or not, an array of "B"): BufferError or
    // TypeError otherwise. A strided buffer is read through a contiguous copy
    // taken now, the export held all the same.
    int acquireWritableBytes(PyObject* obj);

    const std::uint8_t* data() const {
        return contiguous_.empty() ? static_cast<const std::uint8_t*>(view_.buf) : contiguous_.data();
    }
    Py_ssize_t size() const { return view_.len; }

private:
    Py_buffer view_{};
    bool held_ = false;
    std::vector<std::uint8_t> contiguous_;
};

// Converts width/height-like arguments to a 32-bit signed integer: an int (or
// subclass) as is, anything else through its __int__. OverflowError outside the
// range, TypeError "an integer is required" without __int__. Returns 0 or -1.
int toInt32(PyObject* obj, std::int32_t* out);

}  // namespace simg
