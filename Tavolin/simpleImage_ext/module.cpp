// Entry point of Tavolin.simpleImage_ext: multi-phase initialisation and the
// module namespace.
//
// The module supports one interpreter per process and one initialisation: its
// class is a static type and its late lookups read a single namespace. Importing
// it again in the same interpreter hands back the module that already exists.

#include <atomic>

#include "bmp.hpp"
#include "function.hpp"
#include "image.hpp"
#include "png.hpp"
#include "py.hpp"
#include "services.hpp"

namespace simg {

namespace {

std::atomic<std::int64_t> g_interpreterId{-1};
PyObject* g_module = nullptr;  // the one module object, kept for the process's life
bool g_executed = false;

PyObject* createModule(PyObject* spec, PyModuleDef*) {
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    std::int64_t expected = -1;
    if (!g_interpreterId.compare_exchange_strong(expected, current) && expected != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Tavolin.simpleImage_ext can only be loaded into one interpreter per process");
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    g_module = PyModule_NewObject(name.get());
    return Py_XNewRef(g_module);
}

int warnOnVersionMismatch() {
    const unsigned long built = PY_VERSION_HEX >> 16;
    const unsigned long running = Py_Version >> 16;
    if (built == running) return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "Tavolin.simpleImage_ext was built for Python %lu.%lu but runs on %lu.%lu",
                            built >> 8, built & 0xFF, running >> 8, running & 0xFF);
}

// Binds `module.attr` (or the module itself when attr is null) as `as`.
int bindImported(PyObject* module, const char* from, const char* attr, const char* as) {
    Ref source = Ref::steal(PyImport_ImportModule(from));
    if (!source) return -1;
    Ref value = attr ? Ref::steal(PyObject_GetAttrString(source.get(), attr)) : std::move(source);
    if (!value) return -1;
    return PyModule_AddObjectRef(module, as, value.get());
}

// struct, zlib, BytesIO and Path in the namespace, and the interpreter's own
// services remembered so that native code knows when it may stand in.
int bindServices(PyObject* module) {
    if (bindImported(module, "struct", nullptr, "struct") < 0 ||
        bindImported(module, "zlib", nullptr, "zlib") < 0)
        return -1;
    Ref zlib = lookupGlobal(names.zlib);
    Ref structModule = zlib ? lookupGlobal(names.struct_) : Ref{};
    Ref io = structModule ? Ref::steal(PyImport_ImportModule("io")) : Ref{};
    if (!io || initServices(zlib.get(), structModule.get(), io.get()) < 0) return -1;
    return bindImported(module, "io", "BytesIO", "BytesIO") < 0 ||
                   bindImported(module, "pathlib", "Path", "Path") < 0
               ? -1
               : 0;
}

int bindNamespace(PyObject* module) {
    if (bindServices(module) < 0) return -1;
    for (const char* name : {"List", "Sequence", "Tuple", "Union"}) {
        if (bindImported(module, "typing", name, name) < 0) return -1;
    }
    Ref signature = Ref::steal(PyBytes_FromStringAndSize("\x89PNG\r\n\x1a\n", 8));
    if (!signature || PyModule_AddObjectRef(module, "PNG_SIGNATURE", signature.get()) < 0) return -1;

    // ImageInput = Union[str, Path, bytes, bytearray, "SimpleImage"], built from
    // the names just bound; the last member stays a forward reference.
    Ref unionType = lookupGlobal(names.Union);
    Ref path = unionType ? lookupGlobal(names.Path) : Ref{};
    Ref forward = path ? Ref::steal(PyUnicode_FromString("SimpleImage")) : Ref{};
    if (!forward) return -1;
    Ref members = Ref::steal(
        PyTuple_Pack(5, &PyUnicode_Type, path.get(), &PyBytes_Type, &PyByteArray_Type, forward.get()));
    Ref imageInput = members ? Ref::steal(PyObject_GetItem(unionType.get(), members.get())) : Ref{};
    if (!imageInput || PyModule_AddObjectRef(module, "ImageInput", imageInput.get()) < 0) return -1;

    Ref moduleName = Ref::steal(PyModule_GetNameObject(module));
    if (!moduleName) return -1;
    for (const FunctionSpec* spec : {&kReadChunkSpec, &kMakeChunkSpec, &kWritePngSpec, &kSplitIdatPayloadSpec,
                                     &kWritePngWithChunksSpec, &kWriteBmpSpec}) {
        Ref function = Ref::steal(newFunction(spec, moduleName.get()));
        if (!function || PyModule_AddObjectRef(module, spec->sig.name, function.get()) < 0) return -1;
    }
    return 0;
}

int execModule(PyObject* module) {
    if (g_executed) {
        if (module == g_module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'simpleImage_ext' has already been initialised; "
                        "re-initialisation is not supported");
        return -1;
    }
    if (warnOnVersionMismatch() < 0) return -1;
    if (readyFunctionType() < 0 || initModuleGlobals(PyModule_GetDict(module)) < 0) return -1;
    if (readyImageType(module) < 0) return -1;
    if (bindNamespace(module) < 0) return -1;
    if (installImageMethods(module) < 0) return -1;
    g_executed = true;
    return 0;
}

PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_create, reinterpret_cast<void*>(createModule)},
    {Py_mod_exec, reinterpret_cast<void*>(execModule)},
    {0, nullptr},
};

PyModuleDef moduleDef = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "simpleImage_ext",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = moduleSlots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace simg

PyMODINIT_FUNC PyInit_simpleImage_ext() { return PyModuleDef_Init(&simg::moduleDef); }
