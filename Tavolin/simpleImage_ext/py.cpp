/*
 * Keeps the module namespace and the interned names, looks up module globals through a small cache
 * that a dictionary-change counter invalidates, and wraps common interpreter calls: calling a
 * module's service or an object's method, reading from a stream, entering and leaving a context
 * manager, taking a byte buffer and converting to a 32-bit int. initModuleGlobals must run before
 * names, lookupGlobal or callService are used. Lookups are cached only after watchLateLookups has
 * succeeded; until then lateLookupsChanges returns 0 and every lookup goes to the dictionaries.
 */
#include "py.hpp"

#include "args.hpp"
#include "services.hpp"

#include <cstring>
#include <iterator>
#include <new>

namespace simg {

Names names;

namespace {
// Strong reference held for the life of the process: the module supports a
// single initialisation, so there is exactly one namespace to look names up in.
PyObject* g_moduleDict = nullptr;

// See watchLateLookups. In a build without the interpreter lock nothing is
// kept: these are read and written by every thread.
#ifndef Py_GIL_DISABLED
bool g_watching = false;
std::uint64_t g_changes = 1;

// Runs on every event of each watched dict, so any change to any of them moves the count and makes
// every cached entry stale at once.
int countChange(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++g_changes;
    return 0;
}
#endif

// What lookupGlobal last found in the module namespace for a name (by the
// name's address), with the count of changes then. The value is borrowed: the
// namespace holds it as long as the count stays.
struct KnownGlobal {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    std::uint64_t at = 0;
};
// Slot chosen by the name object's address; two names in one slot simply replace each other, which
// costs a fresh dictionary lookup and nothing else.
KnownGlobal g_knownGlobals[16];
}  // namespace

void watchLateLookups(std::initializer_list<PyObject*> dicts) {
#ifndef Py_GIL_DISABLED
    const int watcher = PyDict_AddWatcher(countChange);
    // On any failure the error is cleared and g_watching stays false, so lookups keep working
    // uncached.
    if (watcher < 0) return PyErr_Clear();
    for (PyObject* dict : dicts) {
        if (PyDict_Watch(watcher, dict) < 0) return PyErr_Clear();
    }
    g_watching = true;
#else
    (void)dicts;
#endif
}

std::uint64_t lateLookupsChanges() {
#ifndef Py_GIL_DISABLED
    return g_watching ? g_changes : 0;
#else
    return 0;
#endif
}

int initModuleGlobals(PyObject* moduleDict) {
#define SIMG_INTERN_NAME(field, text)                        \
    if (!(names.field = PyUnicode_InternFromString(text))) { \
        return -1;                                           \
    }
    // One interning per name; the first failure returns -1 with the earlier names already set and
    // the namespace not yet held.
    SIMG_NAMES(SIMG_INTERN_NAME)
#undef SIMG_INTERN_NAME
    Py_INCREF(moduleDict);
    g_moduleDict = moduleDict;
    return 0;
}

PyObject* moduleGlobals() { return g_moduleDict; }

Ref lookupGlobal(PyObject* name) {
    const std::uint64_t changes = lateLookupsChanges();
    KnownGlobal& known =
        g_knownGlobals[(reinterpret_cast<std::uintptr_t>(name) >> 4) % std::size(g_knownGlobals)];
    // A hit needs watching on (count nonzero), the very same name object and no watched change
    // since the entry was stored.
    if (changes != 0 && known.name == name && known.at == changes) return Ref::borrow(known.value);
    PyObject* value = nullptr;
    const int found = PyDict_GetItemRef(g_moduleDict, name, &value);
    // Stored only when the count did not move during the lookup itself; the cached value is
    // borrowed, while the returned Ref owns its own reference.
    if (found > 0 && changes != 0 && lateLookupsChanges() == changes) known = {name, value, changes};
    // Covers both a hit and a lookup error: on error value stays null and the empty Ref carries
    // the raised exception.
    if (found != 0) return Ref::steal(value);
    // Falls back to the builtins, as Python's global lookup does; a failure there also returns an
    // empty Ref with its error.
    if (PyDict_GetItemRef(PyEval_GetBuiltins(), name, &value) != 0) return Ref::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

Ref callService(PyObject* module, PyObject* attr, std::initializer_list<PyObject*> args) {
    Ref owner = lookupGlobal(module);
    Ref function = owner ? Ref::steal(PyObject_GetAttr(owner.get(), attr)) : Ref{};
    if (!function) return {};
    return Ref::steal(PyObject_Vectorcall(function.get(), std::data(args), args.size(), nullptr));
}

Ref callMethod(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    // Vectorcall on methods takes the receiver as the first argument.
    PyObject* stack[8];
    stack[0] = obj;
    std::size_t n = 1;
    for (PyObject* arg : args) stack[n++] = arg;
    return Ref::steal(PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref readFrom(PyObject* stream, long long n) {
    Ref count = Ref::steal(PyLong_FromLongLong(n));
    return count ? callMethod(stream, names.read, {count.get()}) : Ref{};
}

int unpackFields(PyObject* format, PyObject* data, Py_ssize_t n, Ref* out) {
    Ref fields = unpack(format, data);
    return fields ? unpackExactly(fields.get(), n, out) : -1;
}

Ref builtin(PyObject* name) {
    PyObject* value = nullptr;
    // Missing names raise NameError; a failing lookup keeps its own error; either way the Ref is
    // empty.
    if (PyDict_GetItemRef(PyEval_GetBuiltins(), name, &value) == 0)
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref::steal(value);
}

Ref enterContext(PyObject* manager, Ref* exit) {
    *exit = Ref::steal(PyObject_GetAttr(manager, names.exit));
    if (!*exit) return {};
    return callMethod(manager, names.enter, {});
}

Ref exitContext(PyObject* exit, Ref result) {
    if (result) {
        PyObject* none[] = {Py_None, Py_None, Py_None};
        // On success __exit__(None, None, None) runs, and an error it raises replaces the result.
        Ref done = Ref::steal(PyObject_Vectorcall(exit, none, 3, nullptr));
        return done ? std::move(result) : Ref{};
    }
    // On failure the pending exception goes to __exit__ as type, value and traceback: a falsy
    // answer re-raises it, a truthy one suppresses it and yields None, and an error from __exit__
    // or its truth test takes its place.
    PyObject* exc = PyErr_GetRaisedException();
    Ref traceback = Ref::steal(PyException_GetTraceback(exc));
    PyObject* info[] = {reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc,
                        traceback ? traceback.get() : Py_None};
    Ref suppress = Ref::steal(PyObject_Vectorcall(exit, info, 3, nullptr));
    int suppressed = suppress ? PyObject_IsTrue(suppress.get()) : -1;
    if (suppressed == 0) {
        PyErr_SetRaisedException(exc);
        return {};
    }
    Py_DECREF(exc);  // replaced by __exit__'s own error, or suppressed
    return suppressed > 0 ? Ref::borrow(Py_None) : Ref{};
}

int ByteView::acquire(PyObject* obj) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) return -1;
    held_ = true;
    return 0;
}

int ByteView::acquireWritableBytes(PyObject* obj) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES) < 0) return -1;
    // Marked held before the checks, so a rejected view is still recorded as acquired.
    held_ = true;
    // A null format means unsigned bytes under the buffer protocol, so it passes like "B".
    if (view_.ndim != 1 || (view_.format && std::strcmp(view_.format, "B") != 0)) {
        PyErr_Format(PyExc_BufferError,
                     "a one-dimensional buffer of unsigned bytes is required, not '%s' with %d "
                     "dimension(s)",
                     view_.format ? view_.format : "B", view_.ndim);
        return -1;
    }
    // Empty and C-contiguous views are read in place; a strided one is copied into contiguous_.
    if (view_.len == 0 || PyBuffer_IsContiguous(&view_, 'C')) return 0;
    try {
        contiguous_.resize(static_cast<std::size_t>(view_.len));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    return PyBuffer_ToContiguous(contiguous_.data(), &view_, view_.len, 'C');
}

int toInt32(PyObject* obj, std::int32_t* out) {
    Ref number;
    // Non-int objects go through __int__ only, and its result must itself be an int.
    if (!PyLong_Check(obj)) {
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        number = Ref::steal(nb->nb_int(obj));
        if (!number) return -1;
        if (!PyLong_Check(number.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(number.get())->tp_name);
            return -1;
        }
        obj = number.get();
    }
    int value = PyLong_AsInt(obj);
    // -1 is a legal value, so only a pending error marks failure, such as OverflowError for an
    // out-of-range int.
    if (value == -1 && PyErr_Occurred()) return -1;
    *out = value;
    return 0;
}

}  // namespace simg
