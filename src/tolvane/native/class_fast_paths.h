// Fast paths that hold only while EmailAddress is exactly as the module built it: its
// construction past the generic type call, and direct access to its two slots.  The type
// version tag tells, as it does for the interpreter's own specialisations: any change to
// the class (an attribute set or deleted on it or on a base) gives it a new tag, and tags
// are never reused.
#pragma once

#include "email_address.h"

namespace tolvane {

enum Slot : int { kSlot_email, kSlot_timeout, kSlotCount };
// Indexed by Slot: the attribute names of the slots, as the class's dictionary holds them.
inline constexpr Name kSlotAttributeNames[kSlotCount] = {kName_private_email, kName_private_timeout};

// The class as built.  The pointers are borrowed: each is used only once an instance or a
// call of the class shows the class alive with the tag recorded, under which its dictionary,
// and so what it holds, is unchanged.
struct BuiltClass {
    PyTypeObject* type = nullptr;
    unsigned int version_tag = 0;  // 0: no fast path
    PyObject* init = nullptr;      // the class's __init__, as its dictionary holds it
    Py_ssize_t slot_offsets[kSlotCount] = {};
};

inline BuiltClass built_class;

// Records the class and installs its construction vector call.  When the class cannot be
// given a version tag, or is not as expected, no fast path is installed.  Returns 0, or -1
// with an exception set.
int install_class_fast_paths(PyTypeObject* email_address_class);

// Where `slot` of `self` lies when `self` is an exact instance of the unchanged class;
// null when the ordinary attribute access must run.
inline PyObject** direct_slot(PyObject* self, Slot slot) {
    PyTypeObject* type = Py_TYPE(self);
    if (type != built_class.type || type->tp_version_tag != built_class.version_tag) return nullptr;
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + built_class.slot_offsets[slot]);
}

}  // namespace tolvane
