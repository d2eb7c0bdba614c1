/* Embeds the interpreter and runs each argument as Python code in a runtime of its own, one
 * after the other: Py_Initialize, the code, Py_FinalizeEx, then the same for the next.
 * Exits with status 1 when code fails, 120 when finalising fails, else 0. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

enum { kCodeFailed = 1, kFinalizeFailed = 120 };

int main(int argc, char** argv) {
    for (int runtime = 1; runtime < argc; ++runtime) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[runtime]) != 0) return kCodeFailed;
        if (Py_FinalizeEx() < 0) return kFinalizeFailed;
    }
    return 0;
}
