#include "services.hpp"

#include <chrono>
#include <cstring>
#include <optional>

#if defined(__linux__)
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/pool.hpp"
#include "core/zstream.hpp"

namespace simg {

namespace {

struct Original {
    PyObject* module;    // the interpreter's zlib or struct module
    PyObject* function;  // its function of that name
};

// Indexed by Service. Kept for the life of the process.
Original g_services[5];
PyObject* g_zlibError = nullptr;
// Whether this module's zlib library is the one the interpreter's zlib
// module runs with, so native inflation, deflation and CRCs give its results.
bool g_sameZlib = false;

PyObject* attrName(Service service) {
    switch (service) {
        case Service::Crc32: return names.crc32;
        case Service::Compress: return names.compress;
        case Service::Decompress: return names.decompress;
        case Service::Pack: return names.pack;
        case Service::Unpack: return names.unpack;
    }
    return nullptr;
}

PyObject* moduleName(Service service) {
    return service == Service::Pack || service == Service::Unpack ? names.struct_ : names.zlib;
}

bool isZlibService(Service service) { return moduleName(service) == names.zlib; }

#if defined(__linux__)
// Whether this thread is the process's main thread (its thread id is the
// process id): the one the interpreter was started on, and in a child after
// fork() the thread that forked, which is where the interpreter runs signal
// handlers. Asked of the kernel once per thread; -1 until then.
thread_local signed char t_mainThread = -1;

// In a child after fork(), on its only thread: that thread is the main one now.
void forgetMainThread() { t_mainThread = -1; }

bool onMainThread() {
    if (t_mainThread < 0) t_mainThread = syscall(SYS_gettid) == getpid();
    return t_mainThread;
}
#else
// Elsewhere every thread checks: the interpreter's check does nothing on the
// threads that run no handlers, and only the lock is taken back needlessly.
bool onMainThread() { return true; }
#endif

std::int64_t monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Byte order and fields of one of the module's struct formats.
struct Format {
    bool bigEndian;
    const char* fields;
};

Format parseFormat(const char* format) { return {format[0] == '>', format + 1}; }

int fieldSize(char code) { return code == 'H' ? 2 : code == 'B' ? 1 : 4; }

Py_ssize_t formatSize(const Format& f) {
    Py_ssize_t size = 0;
    for (const char* c = f.fields; *c; ++c) size += fieldSize(*c);
    return size;
}

}  // namespace

PyObject* g_fileReader = nullptr;   // io.BufferedReader
PyObject* g_bytesReader = nullptr;  // io.BytesIO
PyObject* g_open = nullptr;         // io.open, the built-in open

int initServices(PyObject* zlibModule, PyObject* structModule, PyObject* ioModule) {
#if defined(__linux__)
    if (pthread_atfork(nullptr, nullptr, forgetMainThread) != 0) return PyErr_NoMemory(), -1;
#endif
    if (!(g_fileReader = PyObject_GetAttrString(ioModule, "BufferedReader")) ||
        !(g_bytesReader = PyObject_GetAttrString(ioModule, "BytesIO")) ||
        !(g_open = PyObject_GetAttrString(ioModule, "open")))
        return -1;
    for (Service s :
         {Service::Crc32, Service::Compress, Service::Decompress, Service::Pack, Service::Unpack}) {
        PyObject* module = isZlibService(s) ? zlibModule : structModule;
        Original& o = g_services[static_cast<int>(s)];
        o.module = Py_NewRef(module);
        if (!(o.function = PyObject_GetAttr(module, attrName(s)))) return -1;
    }
    if (!(g_zlibError = PyObject_GetAttrString(zlibModule, "error"))) return -1;
    Ref version = Ref::steal(PyObject_GetAttrString(zlibModule, "ZLIB_RUNTIME_VERSION"));
    const char* text = version ? PyUnicode_AsUTF8(version.get()) : nullptr;
    if (!text) return -1;
    g_sameZlib = std::strcmp(text, core::zlibLibraryVersion()) == 0;
    watchLateLookups({moduleGlobals(), PyModule_GetDict(zlibModule), PyModule_GetDict(structModule)});
    // The pool reads TAVOLIN_THREADS now, while the interpreter lock keeps
    // the environment from changing under it.
    (void)core::poolWorkers();
    return 0;
}

bool isOriginalOpen(PyObject* open) { return open == g_open; }

bool isFileReader(PyObject* stream) { return reinterpret_cast<PyObject*>(Py_TYPE(stream)) == g_fileReader; }

bool isBytesReader(PyObject* stream) { return reinterpret_cast<PyObject*>(Py_TYPE(stream)) == g_bytesReader; }

bool isPlainStream(PyObject* stream) {
    return isFileReader(stream) || reinterpret_cast<PyObject*>(Py_TYPE(stream)) == g_bytesReader;
}

namespace {
// What isOriginal last found for each service, with the count of changes to
// the dicts it reads then (0: nothing kept).
struct KnownOriginal {
    std::uint64_t at = 0;
    bool original = false;
};
KnownOriginal g_knownOriginals[5];

// isOriginal's check itself; *keep is false where the outcome may not be
// kept (a lookup that failed, or a module that is no longer of the plain
// module type, whose attributes its type may give).
bool checkOriginal(const Original& original, Service service, bool* keep) {
    *keep = false;
    PyObject* module = nullptr;
    const int bound = PyDict_GetItemRef(moduleGlobals(), moduleName(service), &module);
    if (bound <= 0) {
        PyErr_Clear();
        *keep = bound == 0;
        return false;
    }
    Ref owner = Ref::steal(module);
    if (owner.get() != original.module) {
        *keep = true;
        return false;
    }
    // An attribute of a plain module (neither ModuleType nor object has
    // one of these names) is the entry of its dict; one that is missing there
    // is not the original, whatever a module __getattr__ would give.
    PyObject* function = nullptr;
    const bool plain = Py_IS_TYPE(owner.get(), &PyModule_Type);
    const int found = plain ? PyDict_GetItemRef(PyModule_GetDict(owner.get()), attrName(service), &function)
                            : PyObject_GetOptionalAttr(owner.get(), attrName(service), &function);
    if (found < 0) {
        PyErr_Clear();
        return false;
    }
    *keep = plain;
    Ref held = Ref::steal(function);
    return held.get() == original.function;
}
}  // namespace

// Only dict entries are read, so the outcome stays what it was while neither
// dict changes (lateLookupsChanges) and the module stays a plain module.
bool isOriginal(Service service) {
    const Original& original = g_services[static_cast<int>(service)];
    if (isZlibService(service) && !g_sameZlib) return false;
    KnownOriginal& known = g_knownOriginals[static_cast<int>(service)];
    const std::uint64_t changes = lateLookupsChanges();
    if (changes != 0 && known.at == changes && Py_IS_TYPE(original.module, &PyModule_Type))
        return known.original;
    bool keep;
    const bool result = checkOriginal(original, service, &keep);
    if (keep && changes != 0 && lateLookupsChanges() == changes) known = {changes, result};
    return result;
}

int packNative(const char* format, PyObject* const* values, Py_ssize_t count, Ref* out) {
    const Format f = parseFormat(format);
    if (static_cast<Py_ssize_t>(std::strlen(f.fields)) != count) return 1;
    unsigned char packed[64];
    unsigned char* at = packed;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const char code = f.fields[i];
        if (!PyLong_CheckExact(values[i])) return 1;
        int overflow;
        const long long value = PyLong_AsLongLongAndOverflow(values[i], &overflow);
        const long long low = code == 'i' ? INT32_MIN : 0;
        const long long high = code == 'i'   ? INT32_MAX
                               : code == 'I' ? 0xFFFFFFFFLL
                               : code == 'H' ? 0xFFFF
                                             : 0xFF;
        if (overflow || value < low || value > high) return 1;
        const int size = fieldSize(code);
        for (int k = 0; k < size; ++k)
            at[f.bigEndian ? size - 1 - k : k] =
                static_cast<unsigned char>(static_cast<unsigned long long>(value) >> (8 * k));
        at += size;
    }
    *out = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<char*>(packed), at - packed));
    return *out ? 0 : -1;
}

int unpackNative(const char* format, PyObject* data, Ref* out) {
    const Format f = parseFormat(format);
    if (!PyBytes_CheckExact(data) || PyBytes_GET_SIZE(data) != formatSize(f)) return 1;
    const auto* at = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data));
    const Py_ssize_t count = static_cast<Py_ssize_t>(std::strlen(f.fields));
    Ref fields = Ref::steal(PyTuple_New(count));
    if (!fields) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const int size = fieldSize(f.fields[i]);
        unsigned long long value = 0;
        for (int k = 0; k < size; ++k)
            value |= static_cast<unsigned long long>(at[f.bigEndian ? size - 1 - k : k]) << (8 * k);
        at += size;
        PyObject* item = f.fields[i] == 'i' ? PyLong_FromLong(static_cast<std::int32_t>(value))
                                            : PyLong_FromUnsignedLongLong(value);
        if (!item) return -1;
        PyTuple_SET_ITEM(fields.get(), i, item);
    }
    *out = std::move(fields);
    return 0;
}

Ref pack(PyObject* format, std::initializer_list<PyObject*> values) {
    Ref packed;
    if (isOriginal(Service::Pack) &&
        packNative(PyUnicode_AsUTF8(format), std::data(values), values.size(), &packed) <= 0)
        return packed;
    PyObject* args[16];
    args[0] = format;
    std::size_t n = 1;
    for (PyObject* value : values) args[n++] = value;
    Ref owner = lookupGlobal(names.struct_);
    Ref function = owner ? Ref::steal(PyObject_GetAttr(owner.get(), names.pack)) : Ref{};
    return function ? Ref::steal(PyObject_Vectorcall(function.get(), args, n, nullptr)) : Ref{};
}

Ref unpack(PyObject* format, PyObject* data) {
    Ref fields;
    if (isOriginal(Service::Unpack) && unpackNative(PyUnicode_AsUTF8(format), data, &fields) <= 0)
        return fields;
    return callService(names.struct_, names.unpack, {format, data});
}

void raiseOutcome(const core::Outcome& outcome) {
    using core::ErrorKind;
    const char* text = core::statusText(outcome.status);
    switch (core::statusKind(outcome.status)) {
        case ErrorKind::None: return;
        case ErrorKind::Memory:
            if (*text)
                PyErr_SetString(PyExc_MemoryError, text);
            else
                PyErr_NoMemory();
            return;
        case ErrorKind::Zlib:
            if (outcome.detail)
                PyErr_Format(g_zlibError, "Error %d %s: %.200s", static_cast<int>(outcome.first),
                             outcome.context, outcome.detail);
            else
                PyErr_Format(g_zlibError, "Error %d %s", static_cast<int>(outcome.first), outcome.context);
            return;
        case ErrorKind::Value: PyErr_Format(PyExc_ValueError, text, outcome.first, outcome.second); return;
    }
}

SignalCheck::SignalCheck()
    : active_(PyInterpreterState_Get() == PyInterpreterState_Main() && onMainThread()) {}

// The first check starts the clock (most calls on small files never check):
// handlers run from kSignalInterval after it on.
bool SignalCheck::stopNow() {
    if (error_) return true;
    if (!active_) return false;
    const std::int64_t now = monotonicNanoseconds();
    if (next_ == 0) next_ = now + kSignalInterval;
    if (now < next_) return false;
    next_ = now + kSignalInterval;
    std::optional<Unlocked::Relock> relock;
    if (unlocked_) relock.emplace(*unlocked_);
    if (PyErr_CheckSignals() < 0) error_ = Ref::steal(PyErr_GetRaisedException());
    return raised();
}

int SignalCheck::raiseStopped() {
    PyErr_SetRaisedException(error_.release());
    return -1;
}

int SignalCheck::raiseFor(const core::Outcome& outcome) {
    if (raised()) return raiseStopped();
    raiseOutcome(outcome);
    return -1;
}

}  // namespace simg
