#include "py.hpp"

namespace simg {

Names names;

namespace {
// Strong reference held for the life of the process: the module supports a
// single initialisation, so there is exactly one namespace to look names up in.
PyObject* g_moduleDict = nullptr;
}  // namespace

int initModuleGlobals(PyObject* moduleDict) {
#define SIMG_INTERN_NAME(field, text)                        \
    if (!(names.field = PyUnicode_InternFromString(text))) { \
        return -1;                                           \
    }
    SIMG_NAMES(SIMG_INTERN_NAME)
#undef SIMG_INTERN_NAME
    Py_INCREF(moduleDict);
    g_moduleDict = moduleDict;
    return 0;
}

Ref lookupGlobal(PyObject* name) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(g_moduleDict, name, &value) != 0) return Ref::steal(value);
    if (PyDict_GetItemRef(PyEval_GetBuiltins(), name, &value) != 0) return Ref::steal(value);
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

int toInt32(PyObject* obj, std::int32_t* out) {
    Ref number;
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
    if (value == -1 && PyErr_Occurred()) return -1;
    *out = value;
    return 0;
}

}  // namespace simg
