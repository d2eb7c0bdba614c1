/* Built-in functions that break the interpreter's calling convention, as a faulty
 * extension's may: each fails without setting an exception, or returns its argument with
 * an exception still set.  The *_o ones take one argument (METH_O), the others any number
 * (METH_FASTCALL). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* null_without_error(PyObject* module, PyObject* const* args, Py_ssize_t nargs) { return NULL; }

static PyObject* result_with_error(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    PyErr_SetString(PyExc_LookupError, "left set");
    return nargs > 0 ? Py_NewRef(args[0]) : Py_NewRef(Py_None);
}

static PyObject* null_without_error_o(PyObject* module, PyObject* argument) { return NULL; }

static PyObject* result_with_error_o(PyObject* module, PyObject* argument) {
    PyErr_SetString(PyExc_LookupError, "left set");
    return Py_NewRef(argument);
}

static PyMethodDef methods[] = {
    {"null_without_error", (PyCFunction)(void (*)(void))null_without_error, METH_FASTCALL, NULL},
    {"result_with_error", (PyCFunction)(void (*)(void))result_with_error, METH_FASTCALL, NULL},
    {"null_without_error_o", null_without_error_o, METH_O, NULL},
    {"result_with_error_o", result_with_error_o, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, .m_name = "misbehaving_callables", .m_size = 0, .m_methods = methods,
};

PyMODINIT_FUNC PyInit_misbehaving_callables(void) { return PyModuleDef_Init(&definition); }
