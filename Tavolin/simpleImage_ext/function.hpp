// The module's callable type: native functions that look and bind like ordinary
// Python functions (name, qualname, module, defaults, string annotations,
// keyword binding, inspect.signature(), binding as a method on instances).
#pragma once

#include "args.hpp"

namespace simg {

// What the first positional argument of a callable is.
enum class Receiver {
    None,      // a plain function
    Instance,  // a method: the instance, which must be of `receiverType`
    Class,     // a class method: a subclass of `receiverType`
};

// The native body of a callable: `self` is the receiver (null for plain
// functions), `args` the bound parameters in signature order.
using Impl = PyObject* (*)(PyObject* self, PyObject* const* args);

// One annotation: parameter name (or "return") and its annotation text.
struct Annotation {
    const char* name;
    const char* text;
};

// Static description of one callable.
struct FunctionSpec {
    const char* qualname;
    Signature sig;  // sig.name is the plain name
    Receiver receiver;
    PyTypeObject* receiverType;  // for Receiver::Instance and Receiver::Class
    const Annotation* annotations;
    int annotationCount;
    const char* doc;
    Impl impl;
};

// Makes the function type ready; called once by the execution step.
int readyFunctionType();

// Whether obj is the module's own function object for `spec`, so that a
// caller that looked it up late may run its body directly.
bool isModuleFunction(PyObject* obj, const FunctionSpec* spec);

// A new function object for `spec`, whose __module__ is `module`.
PyObject* newFunction(const FunctionSpec* spec, PyObject* module);

}  // namespace simg
