// Argument binding and argument checks with the interpreter's usual wording.
#pragma once

#include "py.hpp"

namespace simg {

// The bindable parameters of one callable (an implicit self or cls excluded).
// Parameters from `required` on are optional and default to None.
struct Signature {
    const char* name;           // the name used in binding errors
    const char* const* params;  // parameter names, in order
    int count;                  // number of parameters
    int required;               // number of leading required parameters
};

// Largest parameter count of any callable of the module.
inline constexpr int kMaxParams = 8;

// Binds positional arguments and keywords to out[0 .. sig.count) (borrowed
// references; missing optional parameters are None). Keywords come either as a
// vectorcall kwnames tuple (values follow the positional ones in args) or as a
// dict. Returns 0, or -1 with TypeError set.
int bindArguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject* kwdict, PyObject** out);

// Refuses anything but an instance of exactly `type` (or None when allowNone):
// TypeError "Argument '...' has incorrect type (expected ..., got ...)", with a
// note when the object is an instance of a subclass. Returns 0 or -1.
int requireExactType(PyObject* obj, PyTypeObject* type, const char* argName, bool allowNone);

// Unpacks obj into exactly n items: a tuple or list by its length, anything
// else by iterating it. Raises the unpacking ValueErrors on a count mismatch.
int unpackExactly(PyObject* obj, Py_ssize_t n, Ref* out);

// The type's plain name, as used in messages ("bytes", "Point").
const char* typeName(PyObject* obj);

}  // namespace simg
