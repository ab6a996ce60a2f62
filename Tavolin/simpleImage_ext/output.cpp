#include "output.hpp"

#include "services.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

// A file-system path as the bytes the system takes, or false (and no error)
// for anything else the built-in open accepts or refuses itself: an open
// descriptor, an object of another type.
bool fileSystemName(PyObject* path, Ref* name) {
    if (PyLong_Check(path)) return false;
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(path, &converted)) return PyErr_Clear(), false;
    *name = Ref::steal(converted);
    return true;
}

// errno as the host's OSError (its subclass for the code) naming the path.
int raiseErrno(int error, PyObject* path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    return -1;
}

// A system call run with the interpreter lock released, repeated when a signal
// interrupts it; a handler that raises (Ctrl-C) ends the wait. Returns the
// call's result, with errno kept, or -2 with the handler's error set.
template <class Call>
int unlockedCall(Call&& call) {
    for (;;) {
        int result, error;
        {
            Unlocked unlocked;
            result = call();
            error = errno;
        }
        if (result >= 0 || error != EINTR) return errno = error, result;
        if (PyErr_CheckSignals() < 0) return -2;
    }
}

// The target of a save, opened for writing without truncating it: an existing
// file keeps its bytes until the new ones are written over them.
class Target {
public:
    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target() { closeFile(); }

    // Opens `name` (reported as `path`), creating it when absent. An existing
    // regular file is then locked (flock) against other saves; a file
    // replaced or removed at the path while the lock was awaited is opened
    // again. Returns 0 or -1.
    int open(const char* name, PyObject* path) {
        for (int attempt = 0;; ++attempt) {
            if (openOnce(name, path) < 0) return -1;
            if (!regular_) return 0;
            const int locked = unlockedCall([&] { return flock(fd_, LOCK_EX); });
            if (locked == -2) return -1;
            // A lock the file system cannot give (ENOLCK, EOPNOTSUPP) is not
            // a reason to refuse the save.
            struct stat now;
            if (locked < 0 || attempt == 7 || (stat(name, &now) == 0 && sameFile(now))) return 0;
            closeFile();
        }
    }

    bool created() const { return created_; }
    bool regular() const { return regular_; }
    int fd() const { return fd_; }

    // Sets aside room for `size` bytes without changing the file's visible
    // length, so that a disk too full for the new file is found while the old
    // bytes are still whole. A file system that cannot reserve is written as
    // it is. Returns 0 or -1 (ENOSPC, EDQUOT).
    int reserve(std::size_t size, PyObject* path) {
#if defined(__linux__)
        if (!regular_ || size == 0) return 0;
        const int result =
            unlockedCall([&] { return fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); });
        if (result == -2) return -1;
        if (result < 0 && (errno == ENOSPC || errno == EDQUOT)) return raiseErrno(errno, path);
#else
        (void)size;
        (void)path;
#endif
        return 0;
    }

    // Cuts an overwritten file to the length just written. Returns 0 or -1.
    int cutTo(std::size_t size, PyObject* path) {
        struct stat now;
        if (!regular_ || fstat(fd_, &now) < 0 || static_cast<std::uint64_t>(now.st_size) <= size) return 0;
        const int result = unlockedCall([&] { return ftruncate(fd_, static_cast<off_t>(size)); });
        return result == -2 ? -1 : result < 0 ? raiseErrno(errno, path) : 0;
    }

    // Removes the file this call created, and only that: the path must still
    // name the very regular file made here, not one put there meanwhile.
    void removeCreated(const char* name) {
        struct stat now;
        if (created_ && lstat(name, &now) == 0 && S_ISREG(now.st_mode) && sameFile(now)) unlink(name);
    }

private:
    int openOnce(const char* name, PyObject* path) {
        constexpr int kWrite = O_WRONLY | O_CLOEXEC | O_NOCTTY;
        created_ = false;
        for (int attempt = 0; fd_ < 0; ++attempt) {
            fd_ = unlockedCall([&] { return ::open(name, kWrite); });
            if (fd_ == -2) return fd_ = -1, -1;
            if (fd_ >= 0) break;
            if (errno != ENOENT) return raiseErrno(errno, path);
            // Absent: made here, unless another process makes it first. A
            // dangling symbolic link is followed as open(path, "wb") would,
            // and the file it makes is not counted as this call's.
            const int flags = kWrite | O_CREAT | (attempt < 3 ? O_EXCL : 0);
            fd_ = unlockedCall([&] { return ::open(name, flags, 0666); });
            if (fd_ == -2) return fd_ = -1, -1;
            if (fd_ >= 0)
                created_ = (flags & O_EXCL) != 0;
            else if (errno != EEXIST)
                return raiseErrno(errno, path);
        }
        if (fstat(fd_, &file_) < 0) return raiseErrno(errno, path);
        regular_ = S_ISREG(file_.st_mode);
        return 0;
    }

    bool sameFile(const struct stat& other) const {
        return other.st_dev == file_.st_dev && other.st_ino == file_.st_ino;
    }

    void closeFile() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    bool created_ = false;
    bool regular_ = false;
    struct stat file_ {};
};

// A file larger than the process may write (RLIMIT_FSIZE) is refused with the
// error its write would meet, before a byte of the target changes.
int checkSizeLimit(std::size_t size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        errno = EFBIG;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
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

// open(what, "wb") with the built-in open, then the file's bytes in writes
// inside `with`. Ctrl-C is taken between the tail's pieces when `stoppable`.
int writeThrough(PyObject* what, FileImage& file, bool stoppable) {
    Ref open = builtin(names.open);
    PyObject* openArgs[] = {what, names.modeWrite};
    Ref handle = open ? Ref::steal(PyObject_Vectorcall(open.get(), openArgs, 2, nullptr)) : Ref{};
    if (!handle) return -1;
    Ref written = withContext(handle.get(), [&](PyObject* out) -> Ref {
        return file.writeTo(out, stoppable) < 0 ? Ref{} : Ref::borrow(Py_None);
    });
    return written ? 0 : -1;
}

// Writes a regular file natively while the built-in open is the interpreter's
// own (its file objects run no Python code, so the file comes out the same),
// otherwise through open(duplicate descriptor, "wb"), the file object owning
// the duplicate; the target keeps its own descriptor, and with it the lock.
// Ctrl-C is taken before the first byte changes. Once an existing file's old
// bytes are being overwritten the native write is finished whole, since
// stopping half way would leave neither image; a new file may stop, as it is
// removed again.
int writeToTarget(Target& target, FileImage& file) {
    if (PyErr_CheckSignals() < 0) return -1;
    Ref open = builtin(names.open);
    if (!open) return -1;
    if (target.regular() && isOriginalOpen(open.get())) return file.writeTo(target.fd(), target.created());
    const int copy = fcntl(target.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return PyErr_SetFromErrno(PyExc_OSError), -1;
    Ref descriptor = Ref::steal(PyLong_FromLong(copy));
    if (!descriptor) return close(copy), -1;
    // The duplicate belongs to open() from here on, even when it raises: it
    // may already have closed it, and its number may then be another's.
    return writeThrough(descriptor.get(), file, target.created());
}

}  // namespace

int FileImage::writeTo(PyObject* out, bool stoppable) {
    if (writeBytes(out, bytes_.data(), bytes_.size()) < 0) return -1;
    for (std::size_t offset = 0; offset < tailSize_;) {
        if (stoppable && PyErr_CheckSignals() < 0) return -1;
        const std::size_t size = std::min(piece_.size(), tailSize_ - offset);
        {
            Unlocked unlocked(size >= static_cast<std::size_t>(kUnlockThreshold));
            fill_(offset, {piece_.data(), size});
        }
        if (writeBytes(out, piece_.data(), size) < 0) return -1;
        offset += size;
    }
    return 0;
}

int FileImage::writeTo(int fd, bool stoppable) {
    // Every byte, as write() may take fewer than asked; errno, or 0.
    const auto writeAll = [fd](const core::Byte* data, std::size_t size) {
        while (size > 0) {
            const ssize_t done = ::write(fd, data, size);
            if (done < 0 && errno != EINTR) return errno;
            if (done > 0) data += done, size -= static_cast<std::size_t>(done);
        }
        return 0;
    };
    SignalCheck signals;
    int error;
    {
        Unlocked unlocked(size() >= static_cast<std::size_t>(kUnlockThreshold));
        signals.unlockWith(&unlocked);
        error = writeAll(bytes_.data(), bytes_.size());
        for (std::size_t offset = 0; offset < tailSize_ && error == 0;) {
            if (stoppable && signals.stopNow()) break;
            const std::size_t size = std::min(piece_.size(), tailSize_ - offset);
            fill_(offset, {piece_.data(), size});
            error = writeAll(piece_.data(), size);
            offset += size;
        }
        signals.unlockWith(nullptr);
    }
    if (signals.raised()) return signals.raiseStopped();
    return error == 0 ? 0 : (errno = error, PyErr_SetFromErrno(PyExc_OSError), -1);
}

int writeWholeFile(PyObject* path, FileImage& file) {
    Ref name;
    // An open descriptor given as the path, or an object open() refuses,
    // goes to open() as it is; such a file is never removed here.
    if (!fileSystemName(path, &name)) return writeThrough(path, file, false);
    const char* text = PyBytes_AS_STRING(name.get());
    Target target;
    if (target.open(text, path) < 0) return -1;
    if ((target.regular() && checkSizeLimit(file.size()) < 0) || target.reserve(file.size(), path) < 0 ||
        writeToTarget(target, file) < 0 || target.cutTo(file.size(), path) < 0) {
        PyObject* pending = PyErr_GetRaisedException();
        target.removeCreated(text);
        PyErr_SetRaisedException(pending);
        return -1;
    }
    return 0;
}

}  // namespace simg
