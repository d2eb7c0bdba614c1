// Argument binding, driven by one parameter table per function: the tables, the argument
// slots and the inline accepting path; the failing and keyword paths are in binding.cpp.
#pragma once

#include "email_address.h"

namespace tolvane {

inline constexpr int kMaxParameters = 3;

enum class Rule : unsigned char { none, str_or_none, exact_str, integer };
enum class Default : unsigned char { required, none, int_2, int_15 };

struct ParameterTable {
    const char* message_name;    // the bare name used in argument messages
    const char* trace_name;      // the function name of failure trace entries
    int first_line;              // trace line of binding failures
    int int_parameter_line = 0;  // trace line of a failed int conversion
    Py_ssize_t required_count;
    Py_ssize_t total_count;
    // Slots of the parameter names in state.names, in declaration order, then an end marker.
    PyObject* const* parameter_names[kMaxParameters + 1];
    Rule rules[kMaxParameters];
    Default defaults[kMaxParameters];
    // Derived from `rules` by parameter_table(): where the int and the str rule apply, or -1.
    int int_parameter = -1;
    int str_parameter = -1;
};

// Completes a table with the positions of its rules; each function has at most one int
// parameter and at most one str parameter.
constexpr ParameterTable parameter_table(ParameterTable table) {
    for (int index = 0; index < table.total_count; ++index) {
        if (table.rules[index] == Rule::integer) table.int_parameter = index;
        if (table.rules[index] == Rule::str_or_none || table.rules[index] == Rule::exact_str) {
            table.str_parameter = index;
        }
    }
    return table;
}

// The bound arguments of one call, in parameter order: strong references, released when
// the call ends.
struct ArgumentSlots {
    PyObject* values[kMaxParameters] = {};
    ArgumentSlots() = default;
    ArgumentSlots(const ArgumentSlots&) = delete;
    ArgumentSlots& operator=(const ArgumentSlots&) = delete;
    ~ArgumentSlots() {
        for (PyObject* value : values) Py_XDECREF(value);
    }
};

// The failing and keyword paths of binding.  Each sets its exception; the *_traced ones
// also add the function's trace entry, a rejected str argument adds none.
int raise_argument_count_error_traced(const ParameterTable& table, Py_ssize_t given_count);
int bind_keyword_arguments_traced(const ParameterTable& table, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames, PyObject** slots);
int convert_int_argument_traced(const ParameterTable& table, PyObject** slot);
int reject_str_argument(const ParameterTable& table, PyObject* argument);

inline PyObject* default_object(Default which) {
    switch (which) {
        case Default::none:
            return Py_None;
        case Default::int_2:
            return state.int_2;
        case Default::int_15:
            return state.int_15;
        case Default::required:
            break;
    }
    return nullptr;
}

// Binds a call's arguments to `slots` and applies the parameter rules.  Returns 0, or -1
// with the exception set and the trace entry added.  Inline so that each function's
// constant table folds its accepting path into a few tests.
inline int bind_arguments(const ParameterTable& table, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          ArgumentSlots& slots) {
    PyObject** values = slots.values;
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) {
        if (nargs < table.required_count || nargs > table.total_count) [[unlikely]] {
            return raise_argument_count_error_traced(table, nargs);
        }
        for (Py_ssize_t index = 0; index < nargs; ++index) values[index] = Py_NewRef(args[index]);
        for (Py_ssize_t index = nargs; index < table.total_count; ++index) {
            values[index] = Py_NewRef(default_object(table.defaults[index]));
        }
    } else if (bind_keyword_arguments_traced(table, args, nargs, kwnames, values) < 0) {
        return -1;
    }
    if (table.int_parameter >= 0 && !PyLong_CheckExact(values[table.int_parameter])) {
        if (convert_int_argument_traced(table, &values[table.int_parameter]) < 0) return -1;
    }
    if (table.str_parameter >= 0) {
        PyObject* argument = values[table.str_parameter];
        bool accepted = PyUnicode_CheckExact(argument) ||
                        (argument == Py_None && table.rules[table.str_parameter] == Rule::str_or_none);
        if (!accepted) [[unlikely]] {
            return reject_str_argument(table, argument);
        }
    }
    return 0;
}

// The getter result rule of the email getter: None or an exact str.
int check_getter_result(PyObject* value);

}  // namespace tolvane
