// The interpreter services the codecs use (zlib, struct), reached through the
// module namespace at the moment of use, with native code standing in for
// them only while the names are bound to the interpreter's own objects; and
// the raising of the codec core's outcomes.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/status.hpp"
#include "core/stop.hpp"
#include "py.hpp"

namespace simg {

enum class Service { Crc32, Compress, Decompress, Pack, Unpack };

// Remembers the interpreter's zlib and struct modules and their functions,
// and io's stream types. Called once by the execution step, after zlib and
// struct are bound.
int initServices(PyObject* zlibModule, PyObject* structModule, PyObject* ioModule);

// Whether stream is exactly io.BufferedReader (what open(path, "rb")
// returns) or io.BytesIO: streams whose reads return exactly the bytes asked
// for until the end, so that several reads may stand in for one, or one for
// several, without any difference but speed and memory.
bool isPlainStream(PyObject* stream);
bool isFileReader(PyObject* stream);
// Whether stream is exactly io.BytesIO.
bool isBytesReader(PyObject* stream);

// Whether `open` is the interpreter's own built-in open (io.open): a file it
// opens for writing runs no Python code, so its writes may be made natively.
bool isOriginalOpen(PyObject* open);

// Whether native code may stand in for zlib.crc32 (or the other service)
// now: the module's `zlib` is the interpreter's own module and its attribute
// the interpreter's own function. It reads dict entries only, so it has no
// effect of its own: when it says no, the caller makes the ordinary late
// call, which looks the names up (and raises) as always.
bool isOriginal(Service service);

// struct.pack(format, *values) / struct.unpack(format, data) natively, for the
// module's fixed formats ("<" or ">" then I, H, B, i). Returns 0 with the
// result, or 1 when the values are not all exact ints in their fields' range
// (or data is not exact bytes of the format's size): the caller then calls
// the interpreter's function, which raises what it raises.
int packNative(const char* format, PyObject* const* values, Py_ssize_t count, Ref* out);
int unpackNative(const char* format, PyObject* data, Ref* out);

// struct.pack(format, *values) and struct.unpack(format, data) with the
// module's `struct`, native when allowed.
Ref pack(PyObject* format, std::initializer_list<PyObject*> values);
Ref unpack(PyObject* format, PyObject* data);

// Raises the exception of a core outcome (zlib.error for zlib's refusals).
void raiseOutcome(const core::Outcome& outcome);

// The interpreter lock released for the life of the object (when `release`
// is true); `Relock` takes it back for a scope within.
class Unlocked {
public:
    explicit Unlocked(bool release = true) : state_(release ? PyEval_SaveThread() : nullptr) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() {
        if (state_) PyEval_RestoreThread(state_);
    }

    class Relock {
    public:
        explicit Relock(Unlocked& outer) : outer_(outer) {
            if (outer_.state_) PyEval_RestoreThread(outer_.state_);
        }
        ~Relock() {
            if (outer_.state_) outer_.state_ = PyEval_SaveThread();
        }

    private:
        Unlocked& outer_;
    };

private:
    PyThreadState* state_;
};

// Work on fewer bytes than this keeps the lock: releasing it costs more.
inline constexpr Py_ssize_t kUnlockThreshold = 64 << 10;

// Signal handlers (Ctrl-C's KeyboardInterrupt) run during long core work, as
// the interpreter runs them between bytecodes. The core asks stopNow() after
// each band of its work; once kSignalInterval has passed since its first
// question or the last check, the lock is taken back for a moment and
// PyErr_CheckSignals() runs the handlers of the signals that arrived (and a
// garbage collection the interpreter has scheduled): Python code, as another
// thread's could run while the lock is released. An exception a handler
// raises stops the work and is kept, to be raised once the core has returned
// before any other outcome of the call. Only the main thread of the main
// interpreter runs handlers, so on any other thread the check does nothing
// and never takes the lock. Made with the lock held, at the call's start.
class SignalCheck final : public core::StopCheck {
public:
    SignalCheck();
    SignalCheck(const SignalCheck&) = delete;
    SignalCheck& operator=(const SignalCheck&) = delete;

    // While set, the lock is released and a check takes it back; while
    // not, the lock is held.
    void unlockWith(Unlocked* unlocked) { unlocked_ = unlocked; }

    bool stopNow() override;
    // Whether a handler raised (the work was stopped).
    bool raised() const { return static_cast<bool>(error_); }
    // Raises the handler's exception. Returns -1.
    int raiseStopped();
    // Raises the exception of the core's outcome: the handler's when one
    // raised, whatever the outcome. Returns -1.
    int raiseFor(const core::Outcome& outcome);

private:
    Unlocked* unlocked_ = nullptr;
    Ref error_;
    std::int64_t next_ = 0;  // the monotonic clock's nanoseconds at the next check; 0 before the first
    bool active_;            // this thread runs signal handlers
};

// The time between two checks for signals: often enough to honour Ctrl-C at
// once, rarely enough that the lock is taken back only a few hundred times a
// second of work.
inline constexpr std::int64_t kSignalInterval = 5'000'000;  // nanoseconds

}  // namespace simg
