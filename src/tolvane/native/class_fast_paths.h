// Fast paths that hold only while EmailAddress holds what they rely on: its construction
// past the generic type call, and direct access to its two slots.  The type version tag
// tells, as it does for the interpreter's own specialisations: any change to the class (an
// attribute set or deleted on it or on a base) gives it a new tag, and tags are never
// reused.  Under a new tag the class's contents are looked at again and the tag recorded
// when they still are what the fast paths need: a change that leaves them so (copy and
// pickle store __slotnames__ on the class, a test suite patches an attribute and puts it
// back) brings the fast paths back.  The interpreter bounds the version tags a class is
// given (1,000 in CPython 3.13); once it gives the class none, the generic way runs for
// good, as the interpreter's own specialisations stop for that class.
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
    unsigned int version_tag = 0;   // the tag under which the contents below hold; 0: none
    unsigned int examined_tag = 0;  // the last tag whose contents were looked at
    PyObject* init = nullptr;       // the class's __init__, as its dictionary holds it
    Py_ssize_t slot_offsets[kSlotCount] = {};
};

inline BuiltClass built_class;

// Records the class and installs its construction vector call.  When the class cannot be
// given a version tag, or is not as expected, no fast path is installed.  Returns 0, or -1
// with an exception set.
int install_class_fast_paths(PyTypeObject* email_address_class);

// Looks at the contents of the recorded class, whose version tag is not the one recorded,
// and records its tag when they are still what the fast paths need.  Returns 1 when the fast
// paths hold now, 0 when not, -1 with an exception set.
int record_class_again(PyTypeObject* type);

// Whether the fast paths hold for `type`: 1 yes, 0 no, -1 with an exception set.
inline int fast_paths_hold(PyTypeObject* type) {
    if (type != built_class.type) return 0;
    unsigned int tag = type->tp_version_tag;
    if (tag == built_class.version_tag) [[likely]] {
        return 1;
    }
    if (tag == built_class.examined_tag) return 0;
    return record_class_again(type);
}

// Sets *address to where `slot` of `self` lies when `self` is an exact instance of the
// class as the fast paths need it, else to null (the ordinary attribute access must run).
// Returns 0, or -1 with an exception set.
inline int direct_slot(PyObject* self, Slot slot, PyObject*** address) {
    *address = nullptr;
    int hold = fast_paths_hold(Py_TYPE(self));
    if (hold <= 0) return hold;
    *address = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + built_class.slot_offsets[slot]);
    return 0;
}

}  // namespace tolvane
