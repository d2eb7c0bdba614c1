// The function-object type native_function: attributes, descriptor behaviour, calls,
// pickling by qualified name, weak references and cyclic garbage collection; and
// call_outside, which calls the module's own function objects and one-argument built-in
// functions directly.
#include "native_function.h"

#include <cstddef>

namespace tolvane {
namespace {

struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyMethodDef* entry;  // static method-table entry: name, C function, docstring
    PyObject* name;      // made from entry->ml_name on first read
    PyObject* qualname;
    PyObject* doc;  // made from entry->ml_doc on first read
    PyObject* module;
    PyObject* dict;
    PyObject* globals;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* weakreflist;
};

NativeFunction* as_native_function(PyObject* object) { return reinterpret_cast<NativeFunction*>(object); }

// Calls of function objects in progress, on all threads (the interpreter lock orders every
// change).  While there is none, a call cannot be a re-entry.
Py_ssize_t calls_in_progress = 0;

PyCFunctionFastWithKeywords entry_of(PyObject* callable) {
    PyCFunction entry_function = as_native_function(callable)->entry->ml_meth;
    return reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)(void)>(entry_function));
}

// A call made while another is in progress runs under the interpreter's C recursion guard,
// as the interpreter's own built-in functions run, so that a loop that comes back to a
// function object through C code alone (a property, a slot name, a module global) ends in
// RecursionError instead of overflowing the C stack.
PyObject* run_entry_reentered(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (Py_EnterRecursiveCall(kRecursionGuardWhere)) return nullptr;
    ++calls_in_progress;
    PyObject* result = entry_of(callable)(callable, args, nargs, kwnames);
    --calls_in_progress;
    Py_LeaveRecursiveCall();
    return result;
}

// Runs the function's entry.  The outermost call needs no recursion guard, and so saves the
// guard's thread-state lookup; the guarded path is kept apart from this one.
PyObject* native_function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (calls_in_progress > 0) [[unlikely]] {
        return run_entry_reentered(callable, args, nargs, kwnames);
    }
    ++calls_in_progress;
    PyObject* result = entry_of(callable)(callable, args, nargs, kwnames);
    --calls_in_progress;
    return result;
}

PyObject* native_function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* native_function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_native_function(self)->qualname, self);
}

PyObject* native_function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_native_function(self)->qualname); }

int native_function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* function = as_native_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->doc);
    Py_VISIT(function->module);
    Py_VISIT(function->dict);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->defaults);
    Py_VISIT(function->kwdefaults);
    Py_VISIT(function->annotations);
    return 0;
}

// The references, other than the names and the docstring, that the attribute setters (or
// the attribute dictionary) can point at any object, and so that can close a cycle of garbage.
void release_settable_fields(NativeFunction* function) {
    Py_CLEAR(function->module);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->kwdefaults);
    Py_CLEAR(function->annotations);
}

// A finaliser run during the collection can still reach a cleared object, so every reader
// must find what it reads.  The code object and the globals are the module's own, which
// live as long as the process and can be no part of a cycle of garbage: they stay.  The
// names can be str subclasses holding anything: empty strs stand in for them, as for
// CPython's own functions, and the docstring reads None.
int native_function_clear(PyObject* self) {
    NativeFunction* function = as_native_function(self);
    release_settable_fields(function);
    // Replaced, not cleared: a finaliser run meanwhile would have the reader make them again.
    Py_XSETREF(function->doc, Py_NewRef(Py_None));
    Py_XSETREF(function->name, Py_NewRef(name(kName_empty)));
    Py_XSETREF(function->qualname, Py_NewRef(name(kName_empty)));
    return 0;
}

void native_function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    NativeFunction* function = as_native_function(self);
    PyObject_GC_UnTrack(self);
    if (function->weakreflist) PyObject_ClearWeakRefs(self);
    release_settable_fields(function);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->code);
    type->tp_free(self);
    Py_DECREF(type);
}

// --- attributes ---------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) {
    NativeFunction* function = as_native_function(self);
    if (!function->name) {
        function->name = PyUnicode_InternFromString(function->entry->ml_name);
        if (!function->name) return nullptr;
    }
    return Py_NewRef(function->name);
}

int set_name(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_native_function(self)->name, Py_NewRef(value));
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_native_function(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_SETREF(as_native_function(self)->qualname, Py_NewRef(value));
    return 0;
}

PyObject* get_doc(PyObject* self, void*) {
    NativeFunction* function = as_native_function(self);
    if (!function->doc) {
        function->doc = function->entry->ml_doc ? PyUnicode_FromString(function->entry->ml_doc) : Py_NewRef(Py_None);
        if (!function->doc) return nullptr;
    }
    return Py_NewRef(function->doc);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_native_function(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_native_function(self)->globals); }

PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_native_function(self)->code); }

PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_native_function(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, "changes to __defaults__ will not affect the values used in calls", 1) < 0) {
        return -1;
    }
    Py_XSETREF(as_native_function(self)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    PyObject* kwdefaults = as_native_function(self)->kwdefaults;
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
    Py_XSETREF(as_native_function(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    NativeFunction* function = as_native_function(self);
    if (!function->annotations) {
        function->annotations = PyDict_New();
        if (!function->annotations) return nullptr;
    }
    return Py_NewRef(function->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_native_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* get_is_coroutine(PyObject*, void*) { Py_RETURN_FALSE; }

PyGetSetDef native_function_getset[] = {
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

PyMemberDef native_function_members[] = {
    // Reads None once deleted, like a Python function's __module__.
    {"__module__", _Py_T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, weakreflist), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef native_function_methods[] = {
    {"__reduce__", native_function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot native_function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(native_function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(native_function_repr)},
    // The generic call: the interpreter's own conversion of an arguments tuple and keyword
    // dict into a vector call, as its function types use.
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(native_function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(native_function_clear)},
    {Py_tp_methods, native_function_methods},
    {Py_tp_members, native_function_members},
    {Py_tp_getset, native_function_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(native_function_descr_get)},
    {0, nullptr},
};

PyType_Spec native_function_spec = {
    .name = "tolvane.email_address.native_function",
    .basicsize = sizeof(NativeFunction),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = native_function_slots,
};

// The entry of a built-in function (the interpreter's or the module's own) and the object
// its C function receives first; null for any other callable.
PyMethodDef* builtin_entry(PyObject* callable, PyObject** bound) {
    if (PyCFunction_Check(callable)) {
        *bound = PyCFunction_GET_SELF(callable);
        return reinterpret_cast<PyCFunctionObject*>(callable)->m_ml;
    }
    if (state.native_function_type && PyObject_TypeCheck(callable, state.native_function_type)) {
        *bound = callable;
        return as_native_function(callable)->entry;
    }
    return nullptr;
}

// A direct call's result, checked as the interpreter's call path checks it: a callee that
// fails without an exception, or succeeds with one pending, is a SystemError (the pending
// exception its cause), never a result passed on.
PyObject* checked_result(PyObject* callable, PyObject* result) {
    if (!result) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", callable);
        }
        return nullptr;
    }
    if (!PyErr_Occurred()) [[likely]] {
        return result;
    }
    PyObject* pending = PyErr_GetRaisedException();
    Py_DECREF(result);
    PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", callable);
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetCause(error, Py_NewRef(pending));
    PyException_SetContext(error, pending);
    PyErr_SetRaisedException(error);
    return nullptr;
}

}  // namespace

PyTypeObject* create_native_function_type() {
    PyObject* type = PyType_FromSpec(&native_function_spec);
    // CPython 3.13.0 returns null without an exception when the copy of the type's name
    // cannot be allocated.
    if (!type && !PyErr_Occurred()) PyErr_NoMemory();
    return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* new_native_function(PyMethodDef* entry, PyObject* qualname, PyObject* code) {
    NativeFunction* function = PyObject_GC_New(NativeFunction, state.native_function_type);
    if (!function) return nullptr;
    function->vectorcall = native_function_vectorcall;
    function->entry = entry;
    function->name = nullptr;
    function->qualname = Py_NewRef(qualname);
    function->doc = nullptr;
    function->module = Py_NewRef(name(kName_module_name));
    function->dict = nullptr;
    function->globals = Py_NewRef(state.namespace_dict);
    function->code = Py_NewRef(code);
    function->defaults = nullptr;
    function->kwdefaults = nullptr;
    function->annotations = nullptr;
    function->weakreflist = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(function));
    return reinterpret_cast<PyObject*>(function);
}

void set_native_function_defaults(PyObject* function, PyObject* defaults) {
    Py_XSETREF(as_native_function(function)->defaults, Py_NewRef(defaults));
}

void set_native_function_annotations(PyObject* function, PyObject* annotations) {
    Py_XSETREF(as_native_function(function)->annotations, Py_NewRef(annotations));
}

PyObject* call_outside(PyObject* callable, PyObject* const* args, size_t nargsf) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* bound = nullptr;
    PyMethodDef* entry = nargs == 1 ? builtin_entry(callable, &bound) : nullptr;
    if (entry && (entry->ml_flags & METH_O)) {
        if (entry->ml_flags & METH_STATIC) bound = nullptr;
        if (Py_EnterRecursiveCall(kRecursionGuardWhere)) return nullptr;
        PyObject* result = entry->ml_meth(bound, args[0]);
        Py_LeaveRecursiveCall();
        if (!result && !PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
            return nullptr;
        }
        return checked_result(callable, result);
    }
    vectorcallfunc vectorcall = state.native_function_type && Py_IS_TYPE(callable, state.native_function_type)
                                    ? as_native_function(callable)->vectorcall
                                    : PyVectorcall_Function(callable);
    if (vectorcall) return checked_result(callable, vectorcall(callable, args, nargsf, nullptr));
    return PyObject_VectorcallDict(callable, args, static_cast<size_t>(nargs), nullptr);
}

}  // namespace tolvane
