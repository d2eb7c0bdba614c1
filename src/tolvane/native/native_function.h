// The function-object type native_function.  Its instances hold the functions of
// EmailAddress; a call reaches the method-table entry's C function with the function
// object first.
#pragma once

#include "email_address.h"

namespace tolvane {

PyTypeObject* create_native_function_type();
// A function object for the static method-table `entry`, its qualified name and code object.
PyObject* new_native_function(PyMethodDef* entry, PyObject* qualname, PyObject* code);
void set_native_function_defaults(PyObject* function, PyObject* defaults);
void set_native_function_annotations(PyObject* function, PyObject* annotations);

}  // namespace tolvane
