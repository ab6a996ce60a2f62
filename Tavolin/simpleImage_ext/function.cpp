/*
 * Implements a Python callable type for functions described by a FunctionSpec. A call arrives
 * through vectorcall; the receiver (an instance or a class, when the spec has one) is checked and
 * split off, the remaining arguments are bound by bindArguments into a fixed array, and spec.impl
 * receives both. Marked as a method descriptor, the type yields bound methods when looked up on an
 * instance, and its introspection attributes are built from the spec, with __signature__ made from
 * inspect objects on each access. readyFunctionType must succeed before newFunction creates any
 * object of the type.
 */
#include "function.hpp"

#include <cstddef>
#include <string_view>

namespace simg {

namespace {

// The vectorcall field is the slot that tp_vectorcall_offset points at. Every PyObject* field is
// an owned reference released in functionDealloc, while spec is borrowed and never freed here.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;
    PyObject* annotations;
};

FunctionObject* asFunction(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// For Receiver::Instance the receiver must be an instance of receiverType or of a subclass;
// otherwise it must itself be a type that is receiverType or a subclass of it. Returns 0, or -1
// with a TypeError set.
int checkReceiver(const FunctionSpec& spec, PyObject* receiver) {
    bool ok = spec.receiver == Receiver::Instance
                  ? PyObject_TypeCheck(receiver, spec.receiverType)
                  : PyType_Check(receiver) &&
                        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(receiver), spec.receiverType);
    if (ok) return 0;
    PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a '%s' %s but received a '%s'", spec.sig.name,
                 spec.receiverType->tp_name, spec.receiver == Receiver::Instance ? "object" : "subclass",
                 typeName(receiver));
    return -1;
}

// The receiver is taken from args[0] and args is advanced past it, so bindArguments sees only the
// declared parameters. With Receiver::None the receiver stays null and every argument is bound.
PyObject* functionCall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const FunctionSpec& spec = *asFunction(callable)->spec;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* receiver = nullptr;
    if (spec.receiver != Receiver::None) {
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "unbound method %s() needs an argument", spec.qualname);
            return nullptr;
        }
        receiver = args[0];
        if (checkReceiver(spec, receiver) < 0) return nullptr;
        ++args;
        --nargs;
    }
    // One slot per possible parameter: bindArguments fills the first spec.sig.count of them.
    PyObject* bound[kMaxParams];
    if (bindArguments(spec.sig, args, nargs, kwnames, nullptr, bound) < 0) return nullptr;
    return spec.impl(receiver, bound);
}

// Looked up on the class (obj null or None) the function itself is returned. On an instance a
// bound method is made, which later passes obj as args[0] to functionCall.
PyObject* functionGet(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* functionRepr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", asFunction(self)->qualname, self);
}

int functionTraverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(asFunction(self)->annotations);
    return 0;
}

int functionClear(PyObject* self) {
    Py_CLEAR(asFunction(self)->annotations);
    return 0;
}

void functionDealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    FunctionObject* f = asFunction(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->defaults);
    Py_XDECREF(f->annotations);
    PyObject_GC_Del(self);
}

PyObject* getName(PyObject* self, void*) { return Py_NewRef(asFunction(self)->name); }
PyObject* getQualname(PyObject* self, void*) { return Py_NewRef(asFunction(self)->qualname); }
PyObject* getModule(PyObject* self, void*) { return Py_NewRef(asFunction(self)->module); }
PyObject* getDoc(PyObject* self, void*) { return Py_NewRef(asFunction(self)->doc); }
PyObject* getDefaults(PyObject* self, void*) { return Py_NewRef(asFunction(self)->defaults); }
PyObject* getKwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// The dict is made again, empty, when functionClear has dropped it, so __annotations__ always
// yields a dict unless creation fails.
PyObject* getAnnotations(PyObject* self, void*) {
    FunctionObject* f = asFunction(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}

// The annotation text of parameter `name` (or "return"), or null.
const char* annotationFor(const FunctionSpec& spec, const char* name) {
    for (int i = 0; i < spec.annotationCount; ++i) {
        if (std::string_view(spec.annotations[i].name) == name) return spec.annotations[i].text;
    }
    return nullptr;
}

// Sets kwargs[key] = text when there is a text.
int setText(PyObject* kwargs, PyObject* key, const char* text) {
    // A null text adds no key and counts as success, so inspect keeps its own default for that
    // argument.
    if (!text) return 0;
    Ref value = Ref::steal(PyUnicode_FromString(text));
    return value ? PyDict_SetItem(kwargs, key, value.get()) : -1;
}

// inspect.Parameter(name, POSITIONAL_OR_KEYWORD, default=None when optional,
// annotation=its text when it has one).
Ref makeParameter(const FunctionSpec& spec, PyObject* parameterType, const char* name, bool optional) {
    // Each step runs only when the one before produced an object. An empty Ref leaves the failing
    // call's Python error set, and that is returned as an empty Ref.
    Ref kind = Ref::steal(PyObject_GetAttr(parameterType, names.POSITIONAL_OR_KEYWORD));
    Ref kwargs = kind ? Ref::steal(PyDict_New()) : Ref{};
    if (!kwargs || (optional && PyDict_SetItem(kwargs.get(), names.defaultValue, Py_None) < 0) ||
        setText(kwargs.get(), names.annotation, annotationFor(spec, name)) < 0)
        return {};
    Ref pname = Ref::steal(PyUnicode_FromString(name));
    Ref call = pname ? Ref::steal(PyTuple_Pack(2, pname.get(), kind.get())) : Ref{};
    return call ? Ref::steal(PyObject_Call(parameterType, call.get(), kwargs.get())) : Ref{};
}

// The parameters, receiver first, so that inspect drops it for bound methods
// and class methods as it does for Python functions.
Ref makeParameters(const FunctionSpec& spec, PyObject* inspect) {
    Ref parameterType = Ref::steal(PyObject_GetAttr(inspect, names.Parameter));
    Ref params = parameterType ? Ref::steal(PyList_New(0)) : Ref{};
    if (!params) return {};
    auto append = [&](const char* name, bool optional) {
        Ref param = makeParameter(spec, parameterType.get(), name, optional);
        return param && PyList_Append(params.get(), param.get()) == 0;
    };
    // The receiver parameter is never optional. A declared parameter is optional when its index is
    // at least sig.required, e.g. count 3 and required 1 make the last two default to None.
    if (spec.receiver != Receiver::None &&
        !append(spec.receiver == Receiver::Instance ? "self" : "cls", false))
        return {};
    for (int i = 0; i < spec.sig.count; ++i) {
        if (!append(spec.sig.params[i], i >= spec.sig.required)) return {};
    }
    return params;
}

// inspect.Signature of the callable.
PyObject* getSignature(PyObject* self, void*) {
    // Nothing is cached: inspect is imported and a new Signature is built on every access to
    // __signature__.
    const FunctionSpec& spec = *asFunction(self)->spec;
    Ref inspect = Ref::steal(PyImport_Import(names.inspect));
    Ref params = inspect ? makeParameters(spec, inspect.get()) : Ref{};
    Ref signatureType = params ? Ref::steal(PyObject_GetAttr(inspect.get(), names.Signature)) : Ref{};
    Ref kwargs = signatureType ? Ref::steal(PyDict_New()) : Ref{};
    if (!kwargs || setText(kwargs.get(), names.return_annotation, annotationFor(spec, "return")) < 0)
        return nullptr;
    Ref callArgs = Ref::steal(PyTuple_Pack(1, params.get()));
    return callArgs ? PyObject_Call(signatureType.get(), callArgs.get(), kwargs.get()) : nullptr;
}

// No entry has a setter, so every one of these attributes is read-only from Python.
PyGetSetDef functionGetset[] = {
    {"__name__", getName, nullptr, nullptr, nullptr},
    {"__qualname__", getQualname, nullptr, nullptr, nullptr},
    {"__module__", getModule, nullptr, nullptr, nullptr},
    {"__doc__", getDoc, nullptr, nullptr, nullptr},
    {"__defaults__", getDefaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", getKwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", getAnnotations, nullptr, nullptr, nullptr},
    {"__signature__", getSignature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// clang-format off: the head macro ends in a comma of its own
PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "Tavolin.simpleImage_ext.function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = functionDealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = functionRepr,
    .tp_call = PyVectorcall_Call,
    .tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = functionTraverse,
    .tp_clear = functionClear,
    .tp_getset = functionGetset,
    .tp_descr_get = functionGet,
};
// clang-format on

}  // namespace

int readyFunctionType() { return PyType_Ready(&FunctionType); }

// An exact type check, so objects of subclasses never match, and the spec is compared by pointer
// identity.
bool isModuleFunction(PyObject* obj, const FunctionSpec* spec) {
    return Py_IS_TYPE(obj, &FunctionType) && asFunction(obj)->spec == spec;
}

// The reference fields are nulled before any of the fallible creations. If one fails, dropping the
// Ref runs functionDealloc, whose XDECREFs then skip the fields not yet set.
PyObject* newFunction(const FunctionSpec* spec, PyObject* module) {
    Ref self = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, &FunctionType)));
    if (!self) return nullptr;
    FunctionObject* f = asFunction(self.get());
    f->vectorcall = functionCall;
    f->spec = spec;
    f->module = Py_NewRef(module);
    f->name = f->qualname = f->doc = f->defaults = f->annotations = nullptr;
    // Optional parameters get None defaults: none gives __defaults__ None, as for Python
    // functions, and two give (None, None).
    int optional = spec->sig.count - spec->sig.required;
    if (!(f->name = PyUnicode_FromString(spec->sig.name)) ||
        !(f->qualname = PyUnicode_FromString(spec->qualname)) ||
        !(f->doc = spec->doc ? PyUnicode_FromString(spec->doc) : Py_NewRef(Py_None)) ||
        !(f->annotations = PyDict_New())) {
        return nullptr;
    }
    if (optional == 0) {
        f->defaults = Py_NewRef(Py_None);
    } else {
        if (!(f->defaults = PyTuple_New(optional))) return nullptr;
        for (int i = 0; i < optional; ++i) PyTuple_SET_ITEM(f->defaults, i, Py_NewRef(Py_None));
    }
    for (int i = 0; i < spec->annotationCount; ++i) {
        Ref text = Ref::steal(PyUnicode_FromString(spec->annotations[i].text));
        if (!text || PyDict_SetItemString(f->annotations, spec->annotations[i].name, text.get()) < 0)
            return nullptr;
    }
    // Tracking by the garbage collector starts only once every field holds a valid value.
    PyObject_GC_Track(self.get());
    return self.release();
}

}  // namespace simg
