// Shared state and routines of the extension module tolvane.email_address.
//
// All state is process-wide: the module runs in one interpreter per process and every
// access happens with the interpreter lock held.  Functions follow the interpreter's
// conventions: a PyObject* result is a new reference, null (or -1) means an exception is set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace tolvane {

// Owns one strong reference; borrowed references stay plain pointers.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* owned) : object_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    static Ref borrowed(PyObject* object) { return Ref(Py_XNewRef(object)); }

    PyObject* get() const { return object_; }
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset(PyObject* owned = nullptr) {
        PyObject* old = object_;
        object_ = owned;
        Py_XDECREF(old);
    }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    PyObject* object_ = nullptr;
};

// The module's fixed dotted name, used whatever name it was imported under.
inline constexpr const char kModuleName[] = "tolvane.email_address";
// The file name of failure trace entries and of the method objects' code objects.
inline constexpr const char kSourcePath[] = "src/tolvane/email_address.py";
inline constexpr const char kInitTraceName[] = "init tolvane.email_address";

// Every str the module uses, made once at start-up.  Identifiers are interned; every
// str is hashed at once so that its hash is cached.
enum Name : int {
    kName_add_note,
    kName_builtins_attr,  // "__builtins__"
    kName_check_deliverability,
    kName_dot,  // "."
    kName_email,
    kName_email_not_valid,  // "Email is not valid"
    kName_EmailAddress,
    kName_EmailAddress___init__,
    kName_EmailAddress_email,
    kName_EmailAddress_is_valid,
    kName_EmailAddress_timeout,
    kName_EmailAddress_validate,
    kName_email_validator,
    kName_EmailNotValidError,
    kName_empty,  // ""
    kName_exc,
    kName_file_attr,  // "__file__"
    kName_init,  // "__init__"
    kName_is_valid,
    kName_logger,
    kName_logging,
    kName_message,
    kName_module_attr,  // "__module__"
    kName_module_name,  // "tolvane.email_address"
    kName_name_attr,    // "__name__"
    kName_prefix,
    kName_private_email,    // "_EmailAddress__email"
    kName_private_timeout,  // "_EmailAddress__timeout"
    kName_property,
    kName_qualname_attr,  // "__qualname__"
    kName_res,
    kName_return,
    kName_rstrip,
    kName_self,
    kName_setter,
    kName_slot_email,    // "__email"
    kName_slot_timeout,  // "__timeout"
    kName_slots_attr,    // "__slots__"
    kName_source_path,
    kName_staticmethod,
    kName_status,
    kName_strict_type_note,
    kName_test_attr,  // "__test__"
    kName_timeout,
    kName_type_bool,     // "bool"
    kName_type_int,      // "int"
    kName_type_str,      // "str"
    kName_type_result,   // "tuple[bool, str]"
    kName_Valid,
    kName_validate,
    kName_validate_email,
    kName_ValidatedEmail,
    kName_value,
    kNameCount
};

// The seven functions of EmailAddress, in the order of their method-table entries.
enum Method : int {
    kMethod_init,
    kMethod_email_getter,
    kMethod_email_setter,
    kMethod_validate,
    kMethod_timeout_getter,
    kMethod_timeout_setter,
    kMethod_is_valid,
    kMethodCount
};

struct ModuleState {
    int64_t main_interpreter_id = -1;
    PyObject* module = nullptr;  // the module object being (or that was) executed
    PyObject* namespace_dict = nullptr;
    PyObject* builtins = nullptr;
    PyObject* names[kNameCount] = {};
    PyObject* int_2 = nullptr;
    PyObject* int_15 = nullptr;
    // Keyword-name tuples of the module's own calls.
    PyObject* kwnames_prefix = nullptr;                 // ("prefix",)
    PyObject* kwnames_deliverability_timeout = nullptr;  // ("check_deliverability", "timeout")
    PyObject* kwnames_email_timeout = nullptr;           // ("email", "timeout")
    PyTypeObject* function_type = nullptr;
    PyObject* property = nullptr;
    PyObject* staticmethod = nullptr;
    PyObject* slot_names = nullptr;
    PyObject* init_defaults = nullptr;
    PyObject* validate_defaults = nullptr;
    PyObject* code_objects[kMethodCount] = {};
};

extern ModuleState state;

inline PyObject* name(Name which) { return state.names[which]; }

// Ordinary attribute assignment for an interned name: the setattro slot of the object's
// type, as PyObject_SetAttr would call it.
inline int set_attribute(PyObject* object, PyObject* interned_name, PyObject* value) {
    setattrofunc setattro = Py_TYPE(object)->tp_setattro;
    return setattro ? setattro(object, interned_name, value) : PyObject_SetAttr(object, interned_name, value);
}

// Module start-up (module.cpp).
PyObject* lookup_global(PyObject* interned_name);
// Adds to the pending start-up failure a note that names the file of the `logger` module
// and says what the module expects of it.
void note_logger_expectation();

// What the interpreter's recursion guard appends to its RecursionError message.
inline constexpr const char kRecursionGuardWhere[] = " while calling a Python object";

// Failure traces and outside calls (traces.cpp).
void add_failure_trace(const char* function_name, int line, const char* file_name);
// Adds `note` to the pending exception; a note that cannot be added is left out.
void add_failure_note(PyObject* note);
PyObject* call_outside(PyObject* callable, PyObject* const* args, size_t nargsf);

// The function-object type (function_object.cpp).  Its instances hold the functions of
// EmailAddress; a call reaches the entry's C function with the method object first.
struct MethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyMethodDef* entry;     // static method-table entry: name, C function, docstring
    PyObject* name;         // made from entry->ml_name on first read
    PyObject* qualname;
    PyObject* doc;          // made from entry->ml_doc on first read
    PyObject* module;
    PyObject* dict;
    PyObject* globals;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* weakreflist;
};

PyTypeObject* create_function_type();
PyObject* new_method_object(PyMethodDef* entry, PyObject* qualname, PyObject* code);
void set_method_defaults(PyObject* method_object, PyObject* defaults);
void set_method_annotations(PyObject* method_object, PyObject* annotations);

// Argument binding (binding.cpp), driven by one parameter table per method.
inline constexpr int kMaxParameters = 3;

enum class Rule : unsigned char { none, str_or_none, exact_str, integer };
enum class Default : unsigned char { required, none, int_2, int_15 };

struct ParameterTable {
    const char* message_name;  // the bare name used in argument messages
    const char* trace_name;    // the function name of failure trace entries
    int first_line;            // trace line of binding failures
    int int_parameter_line;    // trace line of a failed int conversion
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

// Completes a table with the positions of its rules; each method has at most one int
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

// The bound arguments of one call: strong references, released when the call ends.
struct ArgumentSlots {
    PyObject* values[kMaxParameters] = {};
    ArgumentSlots() = default;
    ArgumentSlots(const ArgumentSlots&) = delete;
    ArgumentSlots& operator=(const ArgumentSlots&) = delete;
    ~ArgumentSlots() {
        for (PyObject* value : values) Py_XDECREF(value);
    }
};

// The failing and keyword paths of binding; each sets its exception and trace entry.
int reject_argument_count(const ParameterTable& table, Py_ssize_t nargs);
int bind_with_keywords(const ParameterTable& table, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** slots);
int convert_int_parameter(const ParameterTable& table, PyObject** slot);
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
// with the exception set and the trace entry added.  Inline so that each method's
// constant table folds its accepting path into a few tests.
inline int bind_arguments(const ParameterTable& table, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          ArgumentSlots& slots) {
    PyObject** values = slots.values;
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) {
        if (nargs < table.required_count || nargs > table.total_count) [[unlikely]] {
            return reject_argument_count(table, nargs);
        }
        for (Py_ssize_t index = 0; index < nargs; ++index) values[index] = Py_NewRef(args[index]);
        for (Py_ssize_t index = nargs; index < table.total_count; ++index) {
            values[index] = Py_NewRef(default_object(table.defaults[index]));
        }
    } else if (bind_with_keywords(table, args, nargs, kwnames, values) < 0) {
        return -1;
    }
    if (table.int_parameter >= 0 && !PyLong_CheckExact(values[table.int_parameter])) {
        if (convert_int_parameter(table, &values[table.int_parameter]) < 0) return -1;
    }
    if (table.str_parameter >= 0) {
        PyObject* argument = values[table.str_parameter];
        bool accepted = PyUnicode_CheckExact(argument) ||
                        (argument == Py_None && table.rules[table.str_parameter] == Rule::str_or_none);
        if (!accepted) [[unlikely]] return reject_str_argument(table, argument);
    }
    return 0;
}
int check_getter_result(PyObject* value);

// The EmailAddress class (email_address_class.cpp).
int create_code_objects();
int assemble_email_address_class(int* failed_line);

}  // namespace tolvane
