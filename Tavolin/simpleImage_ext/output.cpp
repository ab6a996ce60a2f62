#include "output.hpp"

#include <algorithm>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>

#include <cerrno>
#endif

namespace simg {

int FileImage::append(PyObject* bytesLike) {
    ByteView view;
    if (view.acquire(bytesLike) < 0) return -1;
    return append(view.data(), static_cast<std::size_t>(view.size()));
}

int FileImage::append(const core::Byte* data, std::size_t size) {
    if (bytes_.append(data, size)) return 0;
    PyErr_NoMemory();
    return -1;
}

int FileImage::setTail(std::size_t size, std::size_t pieceSize, TailFill fill) {
    if (size > 0 && !piece_.resize(std::min(size, pieceSize))) return PyErr_NoMemory(), -1;
    tailSize_ = size;
    fill_ = std::move(fill);
    return 0;
}

namespace {

// os.path.<test>(path); false when the test fails (a path that is not a
// file-system path, such as an open descriptor, counts as absent).
bool osPathTest(PyObject* test, PyObject* path) {
    Ref os = Ref::steal(PyImport_Import(names.os_));
    Ref osPath = os ? Ref::steal(PyObject_GetAttr(os.get(), names.osPath)) : Ref{};
    Ref found = osPath ? callMethod(osPath.get(), test, {path}) : Ref{};
    const int yes = found ? PyObject_IsTrue(found.get()) : -1;
    if (yes < 0) PyErr_Clear();
    return yes > 0;
}

// os.remove(path), its own failure dropped in favour of the error pending.
void removeCreated(PyObject* path) {
    PyObject* pending = PyErr_GetRaisedException();
    Ref os = Ref::steal(PyImport_Import(names.os_));
    Ref removed = os ? callMethod(os.get(), names.remove, {path}) : Ref{};
    if (!removed) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

// A file larger than the process may write (RLIMIT_FSIZE) is refused with the
// error its write would meet, before the target is opened and truncated.
int checkSizeLimit(std::size_t size) {
#if defined(__unix__) || defined(__APPLE__)
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        errno = EFBIG;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
#endif
    (void)size;
    return 0;
}

// out.write(memoryview of the bytes); the view is released again before the
// bytes change (refused with BufferError while anything still holds it).
int writeBytes(PyObject* out, const core::Byte* data, std::size_t size) {
    Ref view = Ref::steal(
        PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<core::Byte*>(data)), size, PyBUF_READ));
    if (!view) return -1;
    Ref done = callMethod(out, names.write, {view.get()});
    // The view must not outlive the bytes it shows.
    PyObject* pending = PyErr_GetRaisedException();
    Ref released = callMethod(view.get(), names.release, {});
    if (pending) {
        Py_XDECREF(PyErr_GetRaisedException());
        PyErr_SetRaisedException(pending);
        return -1;
    }
    return released ? 0 : -1;
}

}  // namespace

int writeWholeFile(PyObject* path, FileImage& file) {
    // Only what this call creates is removed again; an open descriptor given
    // as the path is never removed.
    const bool existed = osPathTest(names.lexists, path) || PyLong_Check(path);
    if ((!existed || osPathTest(names.isfile, path)) && checkSizeLimit(file.size()) < 0) return -1;
    Ref open = builtin(names.open);
    PyObject* openArgs[] = {path, names.modeWrite};
    Ref handle = open ? Ref::steal(PyObject_Vectorcall(open.get(), openArgs, 2, nullptr)) : Ref{};
    if (!handle) return -1;
    Ref written = withContext(handle.get(), [&](PyObject* out) -> Ref {
        if (writeBytes(out, file.bytes_.data(), file.bytes_.size()) < 0) return {};
        for (std::size_t offset = 0; offset < file.tailSize_;) {
            const std::size_t size = std::min(file.piece_.size(), file.tailSize_ - offset);
            file.fill_(offset, {file.piece_.data(), size});
            if (writeBytes(out, file.piece_.data(), size) < 0) return {};
            offset += size;
        }
        return Ref::borrow(Py_None);
    });
    if (written) return 0;
    if (!existed) removeCreated(path);
    return -1;
}

}  // namespace simg
