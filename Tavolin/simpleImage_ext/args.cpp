/*
 * Binds Python call arguments to a fixed parameter list, checks exact argument types and unpacks
 * fixed-size iterables, raising errors worded like the interpreter's own. bindArguments copies the
 * positional arguments into out and gathers keywords into parallel arrays through collectKeywords.
 * It then fills each remaining parameter by name and defaults missing optional ones to None. Only
 * when a keyword stays unmatched, or some were never gathered, does raiseKeywordError rescan the
 * keywords to choose the message.
 */
#include "args.hpp"

#include <cstring>

namespace simg {

namespace {

// The word is "exactly" whenever no parameter is optional; e.g. count 5, required 4, 6 given
// yields "takes at most 5 positional arguments (6 given)".
void raiseCountError(const Signature& sig, bool tooMany, Py_ssize_t given) {
    const bool exact = sig.required == sig.count;
    const char* bound = exact ? "exactly" : (tooMany ? "at most" : "at least");
    const Py_ssize_t expected = tooMany ? sig.count : sig.required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name,
                 bound, expected, expected == 1 ? "" : "s", given);
}

// Index of the parameter called `key`, or -1.
int paramIndex(const Signature& sig, PyObject* key) {
    for (int i = 0; i < sig.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) return i;
    }
    return -1;
}

// Keywords as parallel name/value arrays, whichever way they were passed.
struct Keywords {
    // Room for 2 * kMaxParams = 16 keywords; any beyond that set overflow and are never stored.
    PyObject* names[kMaxParams * 2];
    PyObject* values[kMaxParams * 2];
    Py_ssize_t count = 0;
    bool overflow = false;  // more keywords than any valid call can carry
};

void collectKeywords(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* kwdict,
                     Keywords& kw) {
    if (kwnames) {
        Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < n && !kw.overflow; ++i) {
            if (kw.count == kMaxParams * 2) {
                kw.overflow = true;
                break;
            }
            kw.names[kw.count] = PyTuple_GET_ITEM(kwnames, i);
            // With vectorcall, keyword values sit right after the nargs positional values in args.
            kw.values[kw.count++] = args[nargs + i];
        }
    } else if (kwdict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwdict, &pos, &key, &value)) {
            if (kw.count == kMaxParams * 2) {
                kw.overflow = true;
                break;
            }
            kw.names[kw.count] = key;
            kw.values[kw.count++] = value;
        }
    }
}

// Reports the first keyword that matched no free parameter.
void raiseKeywordError(const Signature& sig, Py_ssize_t nargs, PyObject* kwnames, PyObject* kwdict) {
    // Returns true once it has set an error, which ends the scan.
    auto check = [&](PyObject* key) -> bool {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.name);
            return true;
        }
        int index = paramIndex(sig, key);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
            return true;
        }
        // A parameter index below nargs was already filled positionally.
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name,
                         key);
            return true;
        }
        return false;
    };
    if (kwnames) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (check(PyTuple_GET_ITEM(kwnames, i))) return;
        }
    } else {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwdict, &pos, &key, &value)) {
            if (check(key)) return;
        }
    }
    // Every keyword named a free parameter: the same name was given twice.
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument", sig.name);
}

}  // namespace

int bindArguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject* kwdict, PyObject** out) {
    if (nargs > sig.count) {
        raiseCountError(sig, true, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

    Keywords kw;
    collectKeywords(args, nargs, kwnames, kwdict, kw);
    Py_ssize_t used = 0;
    // Each parameter not given positionally takes the first keyword whose name matches; a repeated
    // name leaves one keyword unused, so used < kw.count.
    for (Py_ssize_t i = nargs; i < sig.count; ++i) {
        PyObject* value = nullptr;
        for (Py_ssize_t k = 0; k < kw.count; ++k) {
            // Non-string keys never match here; raiseKeywordError reports them afterwards.
            if (PyUnicode_Check(kw.names[k]) &&
                PyUnicode_CompareWithASCIIString(kw.names[k], sig.params[i]) == 0) {
                value = kw.values[k];
                ++used;
                break;
            }
        }
        if (!value) {
            if (i < sig.required) {
                // given is i, which counts keyword-bound parameters too: required 3, one
                // positional argument and a keyword for parameter 1 reports "at least 3 ... (2
                // given)".
                raiseCountError(sig, false, i);
                return -1;
            }
            value = Py_None;
        }
        out[i] = value;
    }
    // With overflow, some keywords were never compared, so the call is refused even if every
    // stored one matched.
    if (used < kw.count || kw.overflow) {
        raiseKeywordError(sig, nargs, kwnames, kwdict);
        return -1;
    }
    return 0;
}

const char* typeName(PyObject* obj) {
    const char* name = Py_TYPE(obj)->tp_name;
    const char* dot = std::strrchr(name, '.');
    // Keeps only the part after the last dot: "pkg.Point" becomes "Point".
    return dot ? dot + 1 : name;
}

int requireExactType(PyObject* obj, PyTypeObject* type, const char* argName, bool allowNone) {
    if (Py_IS_TYPE(obj, type) || (allowNone && obj == Py_None)) return 0;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argName, type->tp_name, typeName(obj));
    // For a subclass instance the TypeError already set gets a note attached; if the note cannot
    // be built or attached, the TypeError is dropped and the newer error stands.
    if (PyObject_TypeCheck(obj, type)) {
        PyObject* exc = PyErr_GetRaisedException();
        Ref note = Ref::steal(PyUnicode_FromFormat(
            "Subclasses of built-in types are rejected: '%.200s' must be exactly %.200s.", argName,
            type->tp_name));
        if (note) {
            Ref ok = Ref::steal(PyObject_CallMethodOneArg(exc, names.add_note, note.get()));
            if (!ok) {
                Py_DECREF(exc);
                return -1;
            }
        } else {
            Py_DECREF(exc);
            return -1;
        }
        PyErr_SetRaisedException(exc);
    }
    return -1;
}

int unpackExactly(PyObject* obj, Py_ssize_t n, Ref* out) {
    auto tooMany = [n] {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return -1;
    };
    auto tooFew = [](Py_ssize_t got) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
        return -1;
    };
    // Exact tuples and lists are checked by length without iterating, and their items are
    // borrowed.
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
        if (size > n) return tooMany();
        if (size < n) return tooFew(size);
        PyObject** items = PySequence_Fast_ITEMS(obj);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
        return 0;
    }
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(iter.get()));
        // A null result with no error set means the iterator ran out after i items.
        if (!out[i]) return PyErr_Occurred() ? -1 : tooFew(i);
    }
    // One more item is pulled to detect a surplus, so an iterator that has extra items loses that
    // one.
    Ref extra = Ref::steal(PyIter_Next(iter.get()));
    if (extra) return tooMany();
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace simg
