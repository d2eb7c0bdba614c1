// The construction vector call of EmailAddress and the record of the class as built.
#include "class_fast_paths.h"

#include "binding.h"

namespace tolvane {
namespace {

// Records the class's own __init__ and slot descriptors as its dictionary holds them.
// Returns 1, 0 when one is not what the fast paths expect, or -1 on error.
int record_class_contents(PyTypeObject* type, BuiltClass& record) {
    PyObject* class_dict = type->tp_dict;
    PyObject* init = PyDict_GetItemWithError(class_dict, name(kName_init));
    if (!init) return PyErr_Occurred() ? -1 : 0;
    // Only a method descriptor is called with the instance prepended, as slot_tp_init does.
    if (!PyType_HasFeature(Py_TYPE(init), Py_TPFLAGS_METHOD_DESCRIPTOR)) return 0;
    record.init = init;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        PyObject* descriptor = PyDict_GetItemWithError(class_dict, name(kSlotAttributeNames[slot]));
        if (!descriptor) return PyErr_Occurred() ? -1 : 0;
        // A slot of this very class, which its member descriptor reads and writes as an
        // object: another class's descriptor would refuse the instance.
        if (!Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) return 0;
        auto* member = reinterpret_cast<PyMemberDescrObject*>(descriptor);
        PyMemberDef* definition = member->d_member;
        if (PyDescr_TYPE(descriptor) != type || definition->type != Py_T_OBJECT_EX ||
            (definition->flags & Py_READONLY)) {
            return 0;
        }
        record.slot_offsets[slot] = definition->offset;
    }
    return 1;
}

// Whether the keyword names are what a dictionary of them would give back unchanged: exact
// strs (whose hashing and comparison run no code) and no two equal.
bool plain_keyword_names(PyObject* kwnames) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t index = 0; index < count; ++index) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, index);
        if (!PyUnicode_CheckExact(keyword)) return false;
        for (Py_ssize_t earlier = 0; earlier < index; ++earlier) {
            if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, earlier), keyword) == 0) return false;
        }
    }
    return true;
}

// The interpreter's generic call of a class: the arguments packed into a tuple and a
// keyword dict, then the metaclass's call slot under the recursion guard.
PyObject* call_class_generically(PyObject* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Ref positional(PyTuple_New(nargs));
    if (!positional) return nullptr;
    for (Py_ssize_t index = 0; index < nargs; ++index) {
        PyTuple_SET_ITEM(positional.get(), index, Py_NewRef(args[index]));
    }
    Ref keywords;
    Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (keyword_count > 0) {
        keywords = Ref(PyDict_New());
        if (!keywords) return nullptr;
        for (Py_ssize_t index = 0; index < keyword_count; ++index) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, index), args[nargs + index]) < 0) {
                return nullptr;
            }
        }
    }
    if (Py_EnterRecursiveCall(kRecursionGuardWhere)) return nullptr;
    PyObject* instance = Py_TYPE(callable)->tp_call(callable, positional.get(), keywords.get());
    Py_LeaveRecursiveCall();
    return instance;
}

// What type_call does for the unchanged class: object.__new__'s allocation, then __init__
// with the instance before the caller's arguments, its result checked as slot_tp_init does.
PyObject* construct_directly(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             Py_ssize_t keyword_count) {
    Ref instance(type->tp_alloc(type, 0));
    if (!instance) return nullptr;
    // A first slot free for the callee, as PY_VECTORCALL_ARGUMENTS_OFFSET allows.
    PyObject* init_args[2 + kMaxParameters];
    init_args[1] = instance.get();
    for (Py_ssize_t index = 0; index < nargs + keyword_count; ++index) init_args[2 + index] = args[index];
    Ref result(PyObject_Vectorcall(built_class.init, init_args + 1,
                                   static_cast<size_t>(nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    if (!result) return nullptr;
    if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return instance.release();
}

PyObject* construct(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    int hold = fast_paths_hold(type);
    if (hold < 0) return nullptr;
    // More arguments than __init__ has parameters fail in __init__ alike on either path.
    // object.__new__ refuses an abstract class; a __new__ set on the class is called.
    if (!hold || type->tp_new != PyBaseObject_Type.tp_new || PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) ||
        nargs + keyword_count > kMaxParameters || (keyword_count > 0 && !plain_keyword_names(kwnames))) [[unlikely]] {
        return call_class_generically(callable, args, nargs, kwnames);
    }
    if (Py_EnterRecursiveCall(kRecursionGuardWhere)) return nullptr;
    PyObject* instance = construct_directly(type, args, nargs, kwnames, keyword_count);
    Py_LeaveRecursiveCall();
    return instance;
}

}  // namespace

int install_class_fast_paths(PyTypeObject* email_address_class) {
    built_class = BuiltClass();
    BuiltClass record;
    record.type = email_address_class;
    int expected = record_class_contents(email_address_class, record);
    if (expected <= 0 || !PyUnstable_Type_AssignVersionTag(email_address_class)) return expected;
    record.version_tag = email_address_class->tp_version_tag;
    record.examined_tag = record.version_tag;
    built_class = record;
    // Not inherited: a subclass is called the generic way.
    email_address_class->tp_vectorcall = construct;
    return 0;
}

int record_class_again(PyTypeObject* type) {
    // A changed class has no tag until one is asked for; a class that has used up its
    // versions gets none, and the generic way runs.
    if (!PyUnstable_Type_AssignVersionTag(type)) {
        built_class.examined_tag = 0;
        return 0;
    }
    unsigned int tag = type->tp_version_tag;
    built_class.examined_tag = tag;
    BuiltClass record = built_class;
    int expected = record_class_contents(type, record);
    // The lookups compare keys, which may run code that changes the class once more.
    if (expected <= 0) return expected;
    if (type->tp_version_tag != tag) return 0;
    record.version_tag = tag;
    built_class = record;
    return 1;
}

}  // namespace tolvane
