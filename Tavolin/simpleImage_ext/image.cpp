// SimpleImage: the record (construction, lifetime, attributes), _copy, the
// pickling refusal and save; the class made ready and its methods installed,
// among them those of image_open.cpp (open, _streamToImage) and
// image_pixels.cpp (_getPixel, _putPixel).
#include "image.hpp"

#include <cstddef>

#include "function.hpp"
#include "image_methods.hpp"
#include "services.hpp"

namespace simg {

namespace {

// ---------------------------------------------------------------------------
// Construction

const char* const kImageParams[] = {"width",      "height",     "pixels",     "alpha",
                                    "png_chunks", "bmp_header", "png_filters"};
// The seven parameters follow the ImageArg order, so bound values are read by kWidth through
// kPngFilters; the 3 matches the three leading parameters that the class doc shows without
// defaults.
const Signature kImageSignature = {"__cinit__", kImageParams, kImageArgs, 3};

// bytearray(obj) after checking len(obj) == expected, else ValueError(mismatch).
// The copy is measured too: a buffer whose items are wider than a byte reports
// fewer items than it has bytes, and the record must hold exactly the
// expected number of bytes.
Ref copyBytesOfLength(PyObject* obj, Py_ssize_t expected, core::Status mismatch, bool adopt) {
    // PyObject_Size sets an error and returns -1 for an object without a length, and that error is
    // passed straight through.
    Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) return {};
    Ref copy;
    // A copy is made only when the length matches; with adopt, an exact bytearray is kept as it is
    // rather than rebuilt.
    if (n == expected)
        copy =
            adopt && PyByteArray_CheckExact(obj) ? Ref::borrow(obj) : Ref::steal(PyByteArray_FromObject(obj));
    // A failed conversion returns null with its own error. For example, an array of 6 two-byte
    // items has length 6 but gives a 12-byte bytearray, so when 6 bytes are expected it falls
    // through to the mismatch error.
    if (n == expected && (!copy || PyByteArray_GET_SIZE(copy.get()) == expected)) return copy;
    raiseOutcome(core::fail(mismatch));
    return {};
}

// Positional items and keywords are bound against kImageSignature, and `type` is passed on so that
// subclasses get instances of their own type. adoptBuffers is false, so the caller's buffers are
// copied.
PyObject* imageNew(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* bound[kMaxParams];
    if (bindArguments(kImageSignature, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr, kwds,
                      bound) < 0)
        return nullptr;
    return constructImage(type, bound, false);
}

// ---------------------------------------------------------------------------
// Lifetime and garbage collection

int imageTraverse(PyObject* self, visitproc visit, void* arg) {
    // pixels is not visited: the constructor and setPixels only ever store None or an exact
    // bytearray there, and neither holds references to other objects.
    SimpleImageObject* img = asImage(self);
    Py_VISIT(img->alpha);
    Py_VISIT(img->pngChunks);
    Py_VISIT(img->pngFilters);
    Py_VISIT(img->bmpHeader);
    return 0;
}

// Breaks reference cycles; the fields go back to None, never to null.
int imageClear(PyObject* self) {
    // The getters hand out the field with Py_NewRef, which needs a non-null value, so cleared
    // fields must hold None.
    SimpleImageObject* img = asImage(self);
    Py_SETREF(img->alpha, Py_NewRef(Py_None));
    Py_SETREF(img->pngChunks, Py_NewRef(Py_None));
    Py_SETREF(img->pngFilters, Py_NewRef(Py_None));
    Py_SETREF(img->bmpHeader, Py_NewRef(Py_None));
    return 0;
}

void imageDealloc(PyObject* self) {
    // The object is untracked first so that the collector never traverses a record whose fields
    // are being released.
    PyObject_GC_UnTrack(self);
    SimpleImageObject* img = asImage(self);
    Py_XDECREF(img->pixels);
    Py_XDECREF(img->alpha);
    Py_XDECREF(img->pngChunks);
    Py_XDECREF(img->pngFilters);
    Py_XDECREF(img->bmpHeader);
    // Freeing through the object's own type keeps subclass instances correct.
    Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------
// Attributes

PyObject* getSize(PyObject* self, void*) {
    return Py_BuildValue("(ii)", asImage(self)->width, asImage(self)->height);
}

// closure: offset of the int32 field within the record.
PyObject* getDimension(PyObject* self, void* closure) {
    // The closure is the offsetof value stored by SIMG_FIELD. The same getter serves both width
    // and height.
    auto offset = reinterpret_cast<std::size_t>(closure);
    return PyLong_FromLong(*reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(self) + offset));
}

int setDimension(PyObject* self, PyObject* value, void* closure) {
    // A null value means `del img.width`, which is refused.
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    auto offset = reinterpret_cast<std::size_t>(closure);
    // Only the integer changes; pixels is not resized. A later pixel lookup checks the buffer's
    // length against the offset and falls back to the item protocol when it does not fit.
    return toInt32(value, reinterpret_cast<std::int32_t*>(reinterpret_cast<char*>(self) + offset));
}

// closure: offset of the object field within the record.
PyObject*& objectField(PyObject* self, void* closure) {
    // The slot is returned by reference, so setObject can rebind it in place.
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                         reinterpret_cast<std::size_t>(closure));
}

PyObject* getObject(PyObject* self, void* closure) { return Py_NewRef(objectField(self, closure)); }

int setObject(PyObject* self, PyObject* value, void* closure) {
    // Deletion stores None, which keeps the field non-null. Py_SETREF stores the new value before
    // it releases the old one.
    Py_SETREF(objectField(self, closure), Py_NewRef(value ? value : Py_None));
    return 0;
}

int setPixels(PyObject* self, PyObject* value, void* closure) {
    // A null value (deletion) passes this check and becomes None in setObject.
    if (value && value != Py_None && !PyByteArray_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytearray", typeName(value));
        return -1;
    }
    return setObject(self, value, closure);
}

#define SIMG_FIELD(member) reinterpret_cast<void*>(offsetof(SimpleImageObject, member))

// size has no setter, so assigning to it raises AttributeError.
PyGetSetDef imageGetset[] = {
    {"size", getSize, nullptr, "(width, height), read-only.", nullptr},
    {"width", getDimension, setDimension, "Width in pixels (a 32-bit integer).", SIMG_FIELD(width)},
    {"height", getDimension, setDimension, "Height in pixels, the number of rows.", SIMG_FIELD(height)},
    {"pixels", getObject, setPixels,
     "RGB samples, 3 bytes per pixel, rows from the top: a bytearray or None.", SIMG_FIELD(pixels)},
    {"_alpha", getObject, setObject, "Alpha plane, one byte per pixel, or None.", SIMG_FIELD(alpha)},
    {"_png_chunks", getObject, setObject,
     "Retained PNG chunks, (type, data, length) each (data None for IDAT), or None.", SIMG_FIELD(pngChunks)},
    {"_png_filters", getObject, setObject, "Retained PNG filter type of each row, or None.",
     SIMG_FIELD(pngFilters)},
    {"_bmp_header", getObject, setObject,
     "Retained BMP values {'xppm', 'yppm', 'clrUsed', 'clrImportant'}, or None.", SIMG_FIELD(bmpHeader)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef SIMG_FIELD

// ---------------------------------------------------------------------------
// Duplication

// obj[:] for a retained field; None stays None.
Ref fullSlice(PyObject* obj) {
    // None is returned as is, so absent retained data stays absent in the duplicate.
    if (obj == Py_None) return Ref::borrow(Py_None);
    PyMappingMethods* mapping = Py_TYPE(obj)->tp_as_mapping;
    // Objects that cannot be subscripted are refused with a TypeError that names their type.
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(obj)->tp_name);
        return {};
    }
    // slice(None, None, None) gives obj[:]; for a list or a bytearray this is a new shallow copy.
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    return all ? Ref::steal(PyObject_GetItem(obj, all.get())) : Ref{};
}

// field[:] of the field as bound now (held while it is sliced).
Ref sliceField(PyObject* const& field) { return fullSlice(Ref::borrow(field).get()); }

// dict(field) of the header as bound now, None staying None.
Ref headerCopy(PyObject* const& field) {
    // The header is held while dict() runs, because dict() may run Python code that rebinds the
    // field.
    Ref header = Ref::borrow(field);
    if (header.get() == Py_None) return header;
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), header.get()));
}

PyObject* copyImage(PyObject* self, PyObject* const*) {
    SimpleImageObject* img = asImage(self);
    // Each step runs only if the one before it succeeded, so the single null test on header covers
    // all four copies.
    Ref alpha = sliceField(img->alpha);
    Ref chunks = alpha ? sliceField(img->pngChunks) : Ref{};
    Ref filters = chunks ? sliceField(img->pngFilters) : Ref{};
    Ref header = filters ? headerCopy(img->bmpHeader) : Ref{};
    if (!header) return nullptr;
    Ref source = Ref::borrow(img->pixels);
    // None pixels produce the same TypeError that subscripting None would raise.
    if (source.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return nullptr;
    }
    Ref pixels = fullSlice(source.get());
    if (!pixels) return nullptr;
    Ref width = Ref::steal(PyLong_FromLong(img->width));
    Ref height = Ref::steal(PyLong_FromLong(img->height));
    if (!width || !height) return nullptr;
    // The order follows ImageArg, with the header before the filters.
    PyObject* values[kImageArgs] = {width.get(),  height.get(), pixels.get(), alpha.get(),
                                    chunks.get(), header.get(), filters.get()};
    // The duplicate is always a plain SimpleImage. constructImage copies and checks every buffer
    // again against width and height, so fields that no longer match the dimensions raise a
    // mismatch error here.
    return constructImage(&SimpleImageType, values, false);
}

// ---------------------------------------------------------------------------
// Pickling refusal: the record is rebuilt only through its constructor.

PyObject* refuseReduce(PyObject*, PyObject* const*) {
    // __reduce__ and __setstate__ share this body; any argument is ignored.
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

const char* const kStateParams[] = {"state"};

// With no parameters, __reduce__ binds only the instance.
const FunctionSpec kReduceSpec = {"SimpleImage.__reduce__",
                                  {"__reduce__", nullptr, 0, 0},
                                  Receiver::Instance,
                                  &SimpleImageType,
                                  nullptr,
                                  0,
                                  "Refuses pickling and copy.copy: duplicate an image with _copy().",
                                  refuseReduce};
// __setstate__ accepts one state argument so that the call binds, and then refuses like
// __reduce__.
const FunctionSpec kSetstateSpec = {"SimpleImage.__setstate__",
                                    {"__setstate__", kStateParams, 1, 1},
                                    Receiver::Instance,
                                    &SimpleImageType,
                                    nullptr,
                                    0,
                                    "Refuses unpickling: images are built by their constructor.",
                                    refuseReduce};

// ---------------------------------------------------------------------------
// Saving: the writer is chosen by the retained data, never by the file name

PyObject* saveImage(PyObject* self, PyObject* const* argv) {
    // The path must be an exact str; subclasses of str and Path objects are refused.
    PyObject* path = OneArg(argv).value;
    if (requireExactType(path, &PyUnicode_Type, "path", false) < 0) return nullptr;
    SimpleImageObject* img = asImage(self);
    // The fields as bound now, held for the whole call: the writer may run
    // Python code that rebinds them, and must still see these objects.
    Ref pixels = Ref::borrow(img->pixels), alpha = Ref::borrow(img->alpha);
    // Holding these references keeps each object alive even if the writer rebinds the fields.
    Ref chunks = Ref::borrow(img->pngChunks), filters = Ref::borrow(img->pngFilters);
    Ref header = Ref::borrow(img->bmpHeader);
    Ref width = Ref::steal(PyLong_FromLong(img->width));
    Ref height = Ref::steal(PyLong_FromLong(img->height));
    if (!width || !height) return nullptr;
    Ref writer, done;
    // Retained chunks take priority. An image that carries both chunks and a BMP header is written
    // as PNG. An image that carries only a header, such as one decoded from BMP, goes to the BMP
    // writer.
    if (chunks.get() != Py_None) {
        PyObject* call[] = {path,        width.get(),  height.get(), pixels.get(),
                            alpha.get(), chunks.get(), filters.get()};
        // If the lookup fails, writer and done stay null and the lookup's error is returned.
        if ((writer = lookupGlobal(names.writePngWithChunks)))
            done = Ref::steal(PyObject_Vectorcall(writer.get(), call, 7, nullptr));
    } else if (header.get() != Py_None) {
        PyObject* call[] = {path, width.get(), height.get(), pixels.get(), header.get()};
        if ((writer = lookupGlobal(names.writeBmp)))
            done = Ref::steal(PyObject_Vectorcall(writer.get(), call, 5, nullptr));
    } else {
        PyObject* call[] = {path, width.get(), height.get(), pixels.get(), alpha.get(), filters.get()};
        if ((writer = lookupGlobal(names.writePng)))
            done = Ref::steal(PyObject_Vectorcall(writer.get(), call, 6, nullptr));
    }
    // The writer's return value is dropped, and save returns None.
    return done ? Py_NewRef(Py_None) : nullptr;
}

// ---------------------------------------------------------------------------
// Methods

const Annotation kCopyAnnotations[] = {{"return", "SimpleImage"}};

const char* const kPathParams[] = {"path"};
const Annotation kSaveAnnotations[] = {{"path", "str"}, {"return", "None"}};
// Two annotations: the path and the return value.
const FunctionSpec kSaveSpec = {
    "SimpleImage.save",
    {"save", kPathParams, 1, 1},
    Receiver::Instance,
    &SimpleImageType,
    kSaveAnnotations,
    2,
    "Save the image: as PNG with its retained chunks, as BMP with its retained header values, "
    "or as a new PNG when it carries neither.",
    saveImage};
// _copy takes no parameters beyond the instance.
const FunctionSpec kCopySpec = {"SimpleImage._copy",
                                {"_copy", nullptr, 0, 0},
                                Receiver::Instance,
                                &SimpleImageType,
                                kCopyAnnotations,
                                1,
                                "Return an independent duplicate of the image and its retained data.",
                                copyImage};

// Binds the function of `spec` in the class dict, wrapped by `wrapper`
// (staticmethod or classmethod) when given.
int installFunction(const FunctionSpec& spec, PyObject* module, PyTypeObject* wrapper = nullptr) {
    // __module__ becomes the module's name string, read from the module object at install time.
    Ref moduleName = Ref::steal(PyModule_GetNameObject(module));
    Ref function = moduleName ? Ref::steal(newFunction(&spec, moduleName.get())) : Ref{};
    // A wrapped function replaces the bare one, so the wrapper is what gets stored in the dict.
    if (function && wrapper)
        function = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(wrapper), function.get()));
    if (!function) return -1;
    // PyType_GetDict returns a new reference to the class dict, which is then written directly.
    Ref dict = Ref::steal(PyType_GetDict(&SimpleImageType));
    if (PyDict_SetItemString(dict.get(), spec.sig.name, function.get()) < 0) return -1;
    // Writing the dict directly bypasses type attribute assignment, so the attribute cache has to
    // be invalidated by hand.
    PyType_Modified(&SimpleImageType);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

// clang-format off: the head macro ends in a comma of its own
PyTypeObject SimpleImageType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "Tavolin.simpleImage_ext.SimpleImage",
    .tp_basicsize = sizeof(SimpleImageObject),
    .tp_dealloc = imageDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc =
        "SimpleImage(width, height, pixels, alpha=None, png_chunks=None, bmp_header=None, "
        "png_filters=None)\n--\n\n"
        "A minimal RGB image helper implemented as a compiled extension.",
    .tp_traverse = imageTraverse,
    .tp_clear = imageClear,
    .tp_getset = imageGetset,
    .tp_new = imageNew,
};
// clang-format on

namespace {

// The constructor's arguments, by name (None for an absent optional one).
struct ImageArgs {
    PyObject *width, *height, *pixels, *alpha, *pngChunks, *bmpHeader, *pngFilters;
    // Values are taken by ImageArg position from the bound array or from the caller's seven
    // values.
    explicit ImageArgs(PyObject* const* a)
        : width(a[kWidth]),
          height(a[kHeight]),
          pixels(a[kPixels]),
          alpha(a[kAlpha]),
          pngChunks(a[kPngChunks]),
          bmpHeader(a[kBmpHeader]),
          pngFilters(a[kPngFilters]) {}
};

// The record's own copies of the retained data, in the constructor's order.
struct RetainedCopies {
    Ref alpha, chunks, filters, header;
};

// The copies are made in the order alpha, chunks, filters, header, and the first failure stops the
// sequence. Alpha needs area bytes and the filters need one byte per row. For example, a 4x3 image
// needs 12 alpha bytes and 3 filter bytes.
int copyRetained(const ImageArgs& args, std::int32_t height, std::int32_t area, bool adopt,
                 RetainedCopies* out) {
    // None is kept as None for every optional field; only other values go through the copying
    // lambda.
    auto orNone = [](PyObject* obj, auto copy) { return obj == Py_None ? Ref::borrow(Py_None) : copy(obj); };
    out->alpha = orNone(args.alpha, [&](PyObject* obj) {
        return copyBytesOfLength(obj, area, core::Status::AlphaLengthMismatch, adopt);
    });
    if (!out->alpha) return -1;
    // Any iterable becomes a new list; with adopt, an exact list is kept.
    out->chunks = orNone(args.pngChunks, [adopt](PyObject* obj) {
        return adopt && PyList_CheckExact(obj) ? Ref::borrow(obj) : Ref::steal(PySequence_List(obj));
    });
    if (!out->chunks) return -1;
    out->filters = orNone(args.pngFilters, [&](PyObject* obj) {
        return copyBytesOfLength(obj, height, core::Status::FilterCountMismatch, adopt);
    });
    if (!out->filters) return -1;
    // The header becomes dict(obj), so a mapping or a sequence of pairs is accepted.
    out->header = orNone(args.bmpHeader, [adopt](PyObject* obj) {
        return adopt && PyDict_CheckExact(obj)
                   ? Ref::borrow(obj)
                   : Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), obj));
    });
    return out->header ? 0 : -1;
}

}  // namespace

PyObject* constructImage(PyTypeObject* type, PyObject* const* argv, bool adoptBuffers) {
    const ImageArgs args(argv);
    std::int32_t width, height, samples, area;
    // The dimensions are converted to 32-bit integers and the buffer sizes are derived before
    // anything is copied.
    if (toInt32(args.width, &width) < 0 || toInt32(args.height, &height) < 0 ||
        imageSizes(width, height, &samples, &area) < 0)
        return nullptr;
    // None pixels fail inside PyObject_Size with its TypeError, so a new image always needs a
    // buffer.
    Ref pixels = copyBytesOfLength(args.pixels, samples, core::Status::PixelLengthMismatch, adoptBuffers);
    RetainedCopies copies;
    // Every copy is made before allocation, so a failure leaves no half-built record behind.
    if (!pixels || copyRetained(args, height, area, adoptBuffers, &copies) < 0) return nullptr;

    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    SimpleImageObject* img = asImage(self);
    img->width = width;
    img->height = height;
    // release() hands each reference to the record, and the record's dealloc then owns it.
    img->pixels = pixels.release();
    img->alpha = copies.alpha.release();
    img->pngChunks = copies.chunks.release();
    img->pngFilters = copies.filters.release();
    img->bmpHeader = copies.header.release();
    return self;
}

// For example, 30000 x 30000 gives 900,000,000 pixels, above INT32_MAX / 3 (715,827,882), so it is
// refused. A negative product such as -1 x 5 passes here with samples of -15, but no buffer has a
// negative length, so the pixel check then raises the mismatch error. A zero dimension accepts an
// empty buffer.
int imageSizes(std::int32_t width, std::int32_t height, std::int32_t* samples, std::int32_t* area) {
    // width x height fits in 64 bits; x 3 is only formed once it is known to fit in 32.
    const std::int64_t pixelCount = static_cast<std::int64_t>(width) * height;
    if (pixelCount > INT32_MAX / 3 || pixelCount < INT32_MIN / 3) {
        raiseOutcome(core::fail(core::Status::ImageTooLarge, width, height));
        return -1;
    }
    *samples = static_cast<std::int32_t>(pixelCount * 3);
    *area = static_cast<std::int32_t>(pixelCount);
    return 0;
}

// The class must be ready before its dict is written and before it is exposed on the module.
int readyImageType(PyObject* module) {
    if (PyType_Ready(&SimpleImageType) < 0) return -1;
    if (PyModule_AddObjectRef(module, "SimpleImage", reinterpret_cast<PyObject*>(&SimpleImageType)) < 0)
        return -1;
    // The pickling refusal is installed as soon as the class exists. The other methods wait for
    // installImageMethods.
    return installFunction(kReduceSpec, module) < 0 || installFunction(kSetstateSpec, module) < 0 ? -1 : 0;
}

int installImageMethods(PyObject* module) {
    // _streamToImage is stored as a staticmethod and open as a classmethod, so open receives the
    // class that it is called on.
    if (installFunction(kStreamToImageSpec, module, &PyStaticMethod_Type) < 0 ||
        installFunction(kOpenSpec, module, &PyClassMethod_Type) < 0)
        return -1;
    // These four are plain instance methods that bind the image as their first argument.
    for (const FunctionSpec* spec : {&kGetPixelSpec, &kPutPixelSpec, &kCopySpec, &kSaveSpec}) {
        if (installFunction(*spec, module) < 0) return -1;
    }
    return 0;
}

}  // namespace simg
