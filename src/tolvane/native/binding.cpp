// Argument binding: positional and keyword arguments to argument slots, the parameter
// rules and every argument message.
#include "binding.h"

#include <cstring>

namespace tolvane {
namespace {

// When required and total counts differ, the bound that was broken picks the wording: with 1
// required and 3 in total, 0 given yields "at least 1 positional argument (0 given)", while 4
// given yields "at most 3 positional arguments (4 given)".
void raise_argument_count_error(const char* message_name, bool exact, Py_ssize_t required_count, Py_ssize_t total_count,
                                Py_ssize_t given_count) {
    const char* word;
    Py_ssize_t expected;
    if (exact) {
        word = "exactly";
        expected = required_count;
    } else if (given_count < required_count) {
        word = "at least";
        expected = required_count;
    } else {
        word = "at most";
        expected = total_count;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", message_name, word,
                 expected, expected == 1 ? "" : "s", given_count);
}

// Equality of two exact strs without calling a comparison method.
bool same_text(PyObject* parameter_name, PyObject* keyword, Py_hash_t keyword_hash) {
    // Reads the hash cached inside the parameter name without computing it, so the name must have
    // been hashed before. An unhashed str holds -1 there, which no successful hash equals, and
    // would never match.
    if (reinterpret_cast<PyASCIIObject*>(parameter_name)->hash != keyword_hash) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(parameter_name);
    if (length != PyUnicode_GET_LENGTH(keyword)) return false;
    // Strings with equal text use the same storage width, so differing kinds prove inequality. The
    // kind is also the number of bytes per character, which turns the length into the byte count
    // for memcmp.
    int kind = PyUnicode_KIND(parameter_name);
    if (kind != PyUnicode_KIND(keyword)) return false;
    return std::memcmp(PyUnicode_DATA(parameter_name), PyUnicode_DATA(keyword),
                       static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

// 1 when `keyword` names parameter *index, 0 when it names none, -1 on error.
int match_keyword(PyObject* keyword, PyObject* const* const* parameter_names, Py_ssize_t first_unfilled,
                  Py_ssize_t* index, const char* message_name) {
    // An exact str cannot override hashing or equality, so its text can be compared directly.
    // Subclasses take the slower branch below.
    if (PyUnicode_CheckExact(keyword)) {
        Py_hash_t hash = PyObject_Hash(keyword);
        if (hash == -1) return -1;
        for (Py_ssize_t position = first_unfilled; parameter_names[position]; ++position) {
            if (same_text(*parameter_names[position], keyword, hash)) {
                *index = position;
                return 1;
            }
        }
        // Parameters before first_unfilled already have positional values, so a match here means
        // the argument was passed twice. Searching them last keeps that cost off keywords that
        // bind normally.
        for (Py_ssize_t position = 0; position < first_unfilled; ++position) {
            if (same_text(*parameter_names[position], keyword, hash)) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", message_name,
                             keyword);
                return -1;
            }
        }
        return 0;
    }
    if (PyUnicode_Check(keyword)) {
        for (Py_ssize_t position = first_unfilled; parameter_names[position]; ++position) {
            // A str subclass may define its own __eq__, so this comparison can run Python code and
            // raise; a negative result must be passed on as an error, not taken as a mismatch.
            int equal = PyObject_RichCompareBool(*parameter_names[position], keyword, Py_EQ);
            if (equal < 0) return -1;
            if (equal) {
                *index = position;
                return 1;
            }
        }
        for (Py_ssize_t position = 0; position < first_unfilled; ++position) {
            int equal = PyObject_RichCompareBool(*parameter_names[position], keyword, Py_EQ);
            if (equal < 0) return -1;
            if (equal) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", message_name,
                             keyword);
                return -1;
            }
        }
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", message_name);
    return -1;
}

// Keyword i of kwnames has its value at kwvalues[i]. Slots from first_unfilled on must be null on
// entry, because a non-null slot is read as already bound. On failure, slots filled so far keep
// their references and the owner of the slots releases them.
int parse_keywords(PyObject* kwnames, PyObject* const* kwvalues, PyObject* const* const* parameter_names,
                   Py_ssize_t first_unfilled, PyObject** slots, const char* message_name) {
    Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t keyword_index = 0; keyword_index < keyword_count; ++keyword_index) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, keyword_index);
        Py_ssize_t target = -1;
        // Tries pointer identity first, which settles the match without hashing or comparing text
        // when the caller's keyword is the very object held as the parameter name. Other keywords
        // go to match_keyword.
        for (Py_ssize_t position = first_unfilled; parameter_names[position]; ++position) {
            if (*parameter_names[position] == keyword) {
                target = position;
                break;
            }
        }
        if (target < 0) {
            int matched = match_keyword(keyword, parameter_names, first_unfilled, &target, message_name);
            if (matched < 0) return -1;
            if (matched == 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", message_name, keyword);
                return -1;
            }
        }
        // Taken by an earlier keyword: names that are str subclasses can be distinct and
        // yet equal to one parameter name.
        if (slots[target]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", message_name, keyword);
            return -1;
        }
        slots[target] = Py_NewRef(kwvalues[keyword_index]);
    }
    return 0;
}

// Whether `type` derives from `expected`: through its MRO, or its base chain when it has none.
bool is_subtype(PyTypeObject* type, PyTypeObject* expected) {
    PyObject* mro = type->tp_mro;
    if (mro) {
        Py_ssize_t count = PyTuple_GET_SIZE(mro);
        for (Py_ssize_t index = 0; index < count; ++index) {
            if (PyTuple_GET_ITEM(mro, index) == reinterpret_cast<PyObject*>(expected)) return true;
        }
        return false;
    }
    for (PyTypeObject* base = type; base; base = base->tp_base) {
        if (base == expected) return true;
    }
    // Reached when a type without an MRO has a base chain that does not include the expected type;
    // object still counts as a base of everything.
    return expected == &PyBaseObject_Type;
}

// Sets the rule's TypeError; instances of a subclass of the expected type get a note.
int check_argument_type(PyObject* object, PyTypeObject* expected, PyObject* parameter_name) {
    // The caller has already rejected the argument, so the error is raised without testing again.
    // The 0 returned below does not mean acceptance: reject_str_argument ignores it and returns
    // -1.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 PyUnicode_AsUTF8(parameter_name), expected->tp_name, Py_TYPE(object)->tp_name);
    if (is_subtype(Py_TYPE(object), expected)) add_failure_note(name(kName_strict_type_note));
    return 0;
}

// The slot owns its reference and ends up holding an exact int or null. Since bool is a subclass
// of int, True is replaced by 1; a float such as 2.9 becomes 2, while the str "5" is refused
// because str does not offer numeric conversion.
int convert_int_argument(PyObject** slot, PyObject* parameter_name) {
    PyObject* argument = *slot;
    if (PyLong_CheckExact(argument)) return 0;
    if (PyNumber_Check(argument)) {
        PyObject* converted = PyNumber_Long(argument);
        *slot = converted;
        // Released only after the slot has been overwritten, since dropping the last reference can
        // run arbitrary code. If conversion failed the slot is already null, so the ArgumentSlots
        // destructor does not release the argument a second time.
        Py_DECREF(argument);
        return converted ? 0 : -1;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 PyUnicode_AsUTF8(parameter_name), "int", Py_TYPE(argument)->tp_name);
    *slot = nullptr;
    // Must follow the message above, which still reads the argument's type.
    Py_DECREF(argument);
    return -1;
}

// Binding when keyword arguments are present.
int bind_keyword_arguments(const ParameterTable& table, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject** slots) {
    bool exact = table.required_count == table.total_count;
    // Checked before any slot is written, because the slots array has room only for the declared
    // parameters.
    if (nargs > table.total_count) {
        raise_argument_count_error(table.message_name, exact, table.required_count, table.total_count, nargs);
        return -1;
    }
    for (Py_ssize_t index = 0; index < nargs; ++index) slots[index] = Py_NewRef(args[index]);
    // In a vector call the keyword values follow the positional ones in the same array, hence args
    // + nargs. Passing nargs as the first unfilled position makes a keyword for a positionally
    // filled parameter an error.
    if (parse_keywords(kwnames, args + nargs, table.parameter_names, nargs, slots, table.message_name) < 0) {
        return -1;
    }
    // Only optional parameters have a default object, so the loop starts at required_count; a
    // required slot left null is caught by the next loop.
    for (Py_ssize_t index = table.required_count; index < table.total_count; ++index) {
        if (!slots[index]) slots[index] = Py_NewRef(default_object(table.defaults[index]));
    }
    for (Py_ssize_t index = nargs; index < table.required_count; ++index) {
        if (!slots[index]) {
            // The reported count is the position of the first missing parameter, not the number of
            // arguments passed. With two required parameters and only the second given by keyword,
            // index is 0 and the message says 0 given.
            raise_argument_count_error(table.message_name, exact, table.required_count, table.total_count, index);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Returns -1 so that bind_arguments can return the call's result directly. The exception is set
// before the trace entry is added for it.
int raise_argument_count_error_traced(const ParameterTable& table, Py_ssize_t given_count) {
    raise_argument_count_error(table.message_name, table.required_count == table.total_count, table.required_count,
                               table.total_count, given_count);
    add_failure_trace(table.trace_name, table.first_line, kSourcePath);
    return -1;
}

int bind_keyword_arguments_traced(const ParameterTable& table, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames, PyObject** slots) {
    if (bind_keyword_arguments(table, args, nargs, kwnames, slots) < 0) {
        add_failure_trace(table.trace_name, table.first_line, kSourcePath);
        return -1;
    }
    return 0;
}

// Call only for a table whose int_parameter is not -1, as it indexes the parameter names. The
// trace entry uses the int parameter's own line instead of the first line used for other binding
// failures.
int convert_int_argument_traced(const ParameterTable& table, PyObject** slot) {
    if (convert_int_argument(slot, *table.parameter_names[table.int_parameter]) < 0) {
        add_failure_trace(table.trace_name, table.int_parameter_line, kSourcePath);
        return -1;
    }
    return 0;
}

// Needs a table with a str parameter. The argument stays owned by its slot, so nothing is released
// here.
int reject_str_argument(const ParameterTable& table, PyObject* argument) {
    check_argument_type(argument, &PyUnicode_Type, *table.parameter_names[table.str_parameter]);
    return -1;
}

// A str subclass fails this test too, since only the exact type passes. The value's reference is
// left untouched on both outcomes, so releasing it after a failure remains the caller's job.
int check_getter_result(PyObject* value) {
    if (value == Py_None || PyUnicode_CheckExact(value)) return 0;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(value)->tp_name);
    return -1;
}

}  // namespace tolvane
