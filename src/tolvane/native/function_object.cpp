// The function-object type of the method objects: attributes, descriptor behaviour,
// calls, pickling by qualified name, weak references and cyclic garbage collection.
#include "email_address.h"

#include <cstddef>

namespace tolvane {
namespace {

// Builds a Python function-like object over a C method table entry and supplies the type behind
// it. Creation stores the owned references and the vectorcall pointer, while name, doc and
// annotations stay null until they are first read or set. Both call routes, vectorcall and the
// generic call slot, end in one runner that passes the object itself as the entry function's first
// argument. The type has to be created and stored in the module state before an object can be
// made. Setters change only what introspection reports, since the runner reads nothing but the
// entry.
MethodObject* as_method(PyObject* object) { return reinterpret_cast<MethodObject*>(object); }

// Calls of method objects in progress, on all threads (the interpreter lock orders every
// change).  While there is none, a call cannot be a re-entry.
Py_ssize_t calls_in_progress = 0;

// Runs the method's entry function.  A call made while another is in progress runs under
// the interpreter's C recursion guard, as the interpreter's own built-in functions run,
// so that a loop that comes back to a method object through C code alone (a property, a
// slot name, a module global) ends in RecursionError instead of overflowing the C stack.
// The outermost call needs no guard, and so saves the guard's thread-state lookup.
PyObject* run_entry(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The table stores each entry as a plain PyCFunction, so the pointer is cast back to its real
    // signature before the call. An entry used here must therefore take an argument array, a count
    // and a keyword names tuple.
    PyCFunction entry_function = as_method(callable)->entry->ml_meth;
    auto function = reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)(void)>(entry_function));
    // Read before the increment and kept in a local, so that entering and leaving the guard stay
    // paired whatever other calls do to the counter. An outermost call sees 0 and skips the guard;
    // a call nested in it sees 1 and takes it.
    bool reentered = calls_in_progress > 0;
    // A refused entry returns before the increment, so the counter stays balanced and there is no
    // guard to leave.
    if (reentered && Py_EnterRecursiveCall(kRecursionGuardWhere)) return nullptr;
    ++calls_in_progress;
    PyObject* result = function(callable, args, nargs, kwnames);
    --calls_in_progress;
    if (reentered) Py_LeaveRecursiveCall();
    return result;
}

// The count may carry the flag bit that lets a callee borrow the slot before the arguments;
// PyVectorcall_NARGS strips it, leaving the plain number of positional arguments.
PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_entry(callable, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// The generic call slot: the keyword dict becomes a names tuple and values after the
// positional arguments.
PyObject* method_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) {
        // Without keywords the tuple's own item array serves as the argument array, so nothing is
        // copied or allocated.
        return run_entry(callable, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
    }
    Py_ssize_t keyword_count = PyDict_GET_SIZE(kwargs);
    // One array holds positional values first and keyword values after them. With 2 positional
    // arguments and 1 keyword it has 3 slots, and the keyword's value lands at index 2.
    PyObject** values = PyMem_New(PyObject*, static_cast<size_t>(nargs + keyword_count));
    if (!values) return PyErr_NoMemory();
    // These stay borrowed, because the args tuple keeps them alive for the whole call.
    for (Py_ssize_t index = 0; index < nargs; ++index) values[index] = PyTuple_GET_ITEM(args, index);
    PyObject* kwnames = PyTuple_New(keyword_count);
    if (!kwnames) {
        PyMem_Free(values);
        return nullptr;
    }
    bool all_strings = true;
    Py_ssize_t position = 0;
    Py_ssize_t keyword_index = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // The count bound keeps writes inside both buffers. Name i in the tuple always belongs to the
    // value at nargs + i, which is the pairing the entry function relies on.
    while (keyword_index < keyword_count && PyDict_Next(kwargs, &position, &key, &value)) {
        // A key that is not a string is only noted here, so the loop still fills the tuple and one
        // cleanup path serves both outcomes.
        all_strings = all_strings && PyUnicode_Check(key);
        PyTuple_SET_ITEM(kwnames, keyword_index, Py_NewRef(key));
        // Keyword values get their own references, since code run by the call could change the
        // dict that holds them.
        values[nargs + keyword_index] = Py_NewRef(value);
        ++keyword_index;
    }
    PyObject* result = nullptr;
    if (!all_strings) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else {
        result = run_entry(callable, values, nargs, kwnames);
    }
    // Releases just the keyword values taken in the loop; the positional ones were never owned.
    // The keys go with the names tuple.
    for (Py_ssize_t index = 0; index < keyword_index; ++index) Py_DECREF(values[nargs + index]);
    Py_DECREF(kwnames);
    PyMem_Free(values);
    return result;
}

// Access through a class passes a null instance and yields the function itself; access through an
// object yields a bound method that puts the object first among the arguments.
PyObject* method_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_method(self)->qualname, self);
}

// A string returned from __reduce__ makes pickle store a reference to a global of that name, so
// attributes such as defaults or the dict are not saved. Assigning __qualname__ changes what is
// looked up.
PyObject* method_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_method(self)->qualname); }

// Visits every reference the object owns, including its heap type. A new owned field has to be
// added here and in method_clear; the entry pointer and the weak reference list are not owned
// references.
int method_traverse(PyObject* self, visitproc visit, void* arg) {
    MethodObject* method = as_method(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(method->name);
    Py_VISIT(method->qualname);
    Py_VISIT(method->doc);
    Py_VISIT(method->module);
    Py_VISIT(method->dict);
    Py_VISIT(method->globals);
    Py_VISIT(method->code);
    Py_VISIT(method->defaults);
    Py_VISIT(method->kwdefaults);
    Py_VISIT(method->annotations);
    return 0;
}

// Breaks cycles and also serves method_dealloc. The type reference is left alone, because the
// deallocator still needs it.
int method_clear(PyObject* self) {
    MethodObject* method = as_method(self);
    Py_CLEAR(method->name);
    Py_CLEAR(method->qualname);
    Py_CLEAR(method->doc);
    Py_CLEAR(method->module);
    Py_CLEAR(method->dict);
    Py_CLEAR(method->globals);
    Py_CLEAR(method->code);
    Py_CLEAR(method->defaults);
    Py_CLEAR(method->kwdefaults);
    Py_CLEAR(method->annotations);
    return 0;
}

void method_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes first, so a collection triggered by the releases below cannot traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (as_method(self)->weakreflist) PyObject_ClearWeakRefs(self);
    method_clear(self);
    type->tp_free(self);
    // Each instance holds a reference to its heap type. It is dropped last, since the type could
    // otherwise vanish before its tp_free is used.
    Py_DECREF(type);
}

// --- attributes ---------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) {
    MethodObject* method = as_method(self);
    if (!method->name) {
        method->name = PyUnicode_InternFromString(method->entry->ml_name);
        if (!method->name) return nullptr;
    }
    return Py_NewRef(method->name);
}

// Deleting the attribute arrives as a null value and is refused like a wrong type. The old name
// may still be null if it was never read, hence the X form of the macro.
int set_name(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_method(self)->name, Py_NewRef(value));
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_method(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    // The macro stores the new value before releasing the old one, so code run by that release
    // never sees a dangling field.
    Py_SETREF(as_method(self)->qualname, Py_NewRef(value));
    return 0;
}

PyObject* get_doc(PyObject* self, void*) {
    MethodObject* method = as_method(self);
    // Null means not built yet, while a missing doc text is cached as None.
    if (!method->doc) {
        method->doc = method->entry->ml_doc ? PyUnicode_FromString(method->entry->ml_doc) : Py_NewRef(Py_None);
        if (!method->doc) return nullptr;
    }
    return Py_NewRef(method->doc);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    // Deletion stores None rather than null, because null would make the next read rebuild the
    // text from the entry.
    Py_XSETREF(as_method(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_method(self)->globals); }

PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_method(self)->code); }

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_method(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    // None and deletion both become null, which the getter reports as None again.
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // The warning comes before the store, so when a warning filter turns it into an exception the
    // old defaults stay in place.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, "changes to __defaults__ will not affect the values used in calls", 1) < 0) {
        return -1;
    }
    Py_XSETREF(as_method(self)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* kwdefaults = as_method(self)->kwdefaults;
    return Py_NewRef(kwdefaults ? kwdefaults : Py_None);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, "changes to __kwdefaults__ will not affect the values used in calls", 1) <
        0) {
        return -1;
    }
    Py_XSETREF(as_method(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    MethodObject* method = as_method(self);
    if (!method->annotations) {
        // The new dict is kept on the object, so that entries a caller adds to it are seen by
        // later reads. After a reset to None, the next read starts with a fresh empty dict.
        method->annotations = PyDict_New();
        if (!method->annotations) return nullptr;
    }
    return Py_NewRef(method->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_method(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* get_is_coroutine(PyObject*, void*) { Py_RETURN_FALSE; }

// The func_ spellings share their accessors with the dunder names, so both always show the same
// value. A null setter makes an attribute read-only.
PyGetSetDef method_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises the three offset names and takes from them where the vectorcall
// pointer, weak reference list and instance dict lie in the object.
PyMemberDef method_members[] = {
    // Reads None once deleted, like a Python function's __module__.
    {"__module__", _Py_T_OBJECT, offsetof(MethodObject, module), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodObject, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(MethodObject, weakreflist), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(MethodObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
    {Py_tp_call, reinterpret_cast<void*>(method_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
    {Py_tp_methods, method_methods},
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_descr_get)},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter call with the instance as first argument without
// creating a bound method, which matches what method_descr_get would bind. Instantiation from
// Python is disallowed, so new_method_object is the way to get an instance.
PyType_Spec method_spec = {
    "tolvane.email_address.native_function",
    sizeof(MethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_slots,
};

}  // namespace

PyTypeObject* create_function_type() {
    PyObject* type = PyType_FromSpec(&method_spec);
    // CPython 3.13.0 returns null without an exception when the copy of the type's name
    // cannot be allocated.
    if (!type && !PyErr_Occurred()) PyErr_NoMemory();
    return reinterpret_cast<PyTypeObject*>(type);
}

// Returns a new reference. The entry is kept as a bare pointer and read again on calls and first
// attribute reads, so it must outlive the object. The module name and namespace must already be in
// the module state.
PyObject* new_method_object(PyMethodDef* entry, PyObject* qualname, PyObject* code) {
    MethodObject* method = PyObject_GC_New(MethodObject, state.function_type);
    if (!method) return nullptr;
    method->vectorcall = method_vectorcall;
    method->entry = entry;
    method->name = nullptr;
    method->qualname = Py_NewRef(qualname);
    method->doc = nullptr;
    method->module = Py_NewRef(name(kName_module_name));
    method->dict = nullptr;
    method->globals = Py_NewRef(state.namespace_dict);
    method->code = Py_NewRef(code);
    method->defaults = nullptr;
    method->kwdefaults = nullptr;
    method->annotations = nullptr;
    method->weakreflist = nullptr;
    // Tracking waits until every field is set: the allocation does not zero them, and the
    // collector may traverse the object from here on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(method));
    return reinterpret_cast<PyObject*>(method);
}

// Sets the reported defaults without the warning that assignment from Python gives. The value is
// not checked, so it must be a non-null tuple.
void set_method_defaults(PyObject* method_object, PyObject* defaults) {
    Py_XSETREF(as_method(method_object)->defaults, Py_NewRef(defaults));
}

void set_method_annotations(PyObject* method_object, PyObject* annotations) {
    Py_XSETREF(as_method(method_object)->annotations, Py_NewRef(annotations));
}

}  // namespace tolvane
