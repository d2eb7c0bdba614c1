// Shared state and routines of the extension module tolvane.email_address, used by every
// file of the module: the owning reference type, the names, the module state, the global
// lookup, failure traces and outside calls.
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
    // Takes over the strong reference that `owned` carries (null for none).
    explicit Ref(PyObject* owned) : object_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes a new strong reference to `object`, which must not be null.
    static Ref new_reference_to(PyObject* object) { return Ref(Py_NewRef(object)); }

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
// The file name of failure trace entries and of the function objects' code objects.
inline constexpr const char kSourcePath[] = "src/tolvane/email_address.py";
// What the interpreter's recursion guard around a call appends to its RecursionError message.
inline constexpr const char kRecursionGuardWhere[] = " while calling a Python object";
// The note on the TypeError of a str rule that rejects an instance of a str subclass.
inline constexpr const char kStrictTypeNote[] =
    "EmailAddress checks argument types more strictly than PEP 484: instances of subclasses of built-in types such "
    "as str are rejected. Pass an exact str, for example str(value), or relax the parameter's rule in the parameter "
    "tables of src/tolvane/native/email_address_class.cpp and rebuild the module.";

// Every str the module uses, made once at start-up as name(kName_<symbol>): IDENTIFIER
// entries are interned, TEXT entries are not, and every one is hashed at once so that
// its hash is cached.
#define EMAIL_ADDRESS_NAMES(IDENTIFIER, TEXT)                  \
    IDENTIFIER(add_note, "add_note")                           \
    IDENTIFIER(check_deliverability, "check_deliverability")   \
    TEXT(dot, ".")                                             \
    IDENTIFIER(email, "email")                                 \
    TEXT(email_not_valid, "Email is not valid")                \
    IDENTIFIER(EmailAddress, "EmailAddress")                   \
    IDENTIFIER(EmailAddress___init__, "EmailAddress.__init__") \
    IDENTIFIER(EmailAddress_email, "EmailAddress.email")       \
    IDENTIFIER(EmailAddress_is_valid, "EmailAddress.is_valid") \
    IDENTIFIER(EmailAddress_timeout, "EmailAddress.timeout")   \
    IDENTIFIER(EmailAddress_validate, "EmailAddress.validate") \
    IDENTIFIER(email_validator, "email_validator")             \
    IDENTIFIER(EmailNotValidError, "EmailNotValidError")       \
    TEXT(empty, "")                                            \
    IDENTIFIER(exc, "exc")                                     \
    IDENTIFIER(file_attr, "__file__")                          \
    IDENTIFIER(format_attr, "__format__")                      \
    IDENTIFIER(init, "__init__")                               \
    IDENTIFIER(is_valid, "is_valid")                           \
    IDENTIFIER(logger, "logger")                               \
    IDENTIFIER(logging, "logging")                             \
    IDENTIFIER(message, "message")                             \
    IDENTIFIER(module_attr, "__module__")                      \
    IDENTIFIER(module_name, kModuleName)                       \
    IDENTIFIER(name_attr, "__name__")                          \
    IDENTIFIER(prefix, "prefix")                               \
    IDENTIFIER(private_email, "_EmailAddress__email")          \
    IDENTIFIER(private_timeout, "_EmailAddress__timeout")      \
    IDENTIFIER(property, "property")                           \
    IDENTIFIER(qualname_attr, "__qualname__")                  \
    IDENTIFIER(res, "res")                                     \
    IDENTIFIER(return, "return")                               \
    IDENTIFIER(rstrip, "rstrip")                               \
    IDENTIFIER(self, "self")                                   \
    IDENTIFIER(setter, "setter")                               \
    IDENTIFIER(slot_email, "__email")                          \
    IDENTIFIER(slot_timeout, "__timeout")                      \
    IDENTIFIER(slots_attr, "__slots__")                        \
    TEXT(source_path, kSourcePath)                             \
    IDENTIFIER(staticmethod, "staticmethod")                   \
    IDENTIFIER(status, "status")                               \
    TEXT(strict_type_note, kStrictTypeNote)                    \
    IDENTIFIER(test_attr, "__test__")                          \
    IDENTIFIER(timeout, "timeout")                             \
    TEXT(type_bool, "bool")                                    \
    TEXT(type_int, "int")                                      \
    TEXT(type_str, "str")                                      \
    TEXT(type_result, "tuple[bool, str]")                      \
    TEXT(Valid, "Valid")                                       \
    IDENTIFIER(validate, "validate")                           \
    IDENTIFIER(validate_email, "validate_email")               \
    IDENTIFIER(ValidatedEmail, "ValidatedEmail")               \
    IDENTIFIER(value, "value")

#define EMAIL_ADDRESS_NAME_SYMBOL(symbol, text) kName_##symbol,
enum Name : int { EMAIL_ADDRESS_NAMES(EMAIL_ADDRESS_NAME_SYMBOL, EMAIL_ADDRESS_NAME_SYMBOL) kNameCount };
#undef EMAIL_ADDRESS_NAME_SYMBOL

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
    PyObject* module = nullptr;       // the module object being (or that was) executed
    PyObject* module_name = nullptr;  // its __name__ then: the name it was created under
    PyObject* namespace_dict = nullptr;
    PyObject* builtins = nullptr;
    PyObject* names[kNameCount] = {};
    PyObject* int_2 = nullptr;
    PyObject* int_15 = nullptr;
    // Keyword-name tuples of the module's own calls.
    PyObject* kwnames_prefix = nullptr;                  // ("prefix",)
    PyObject* kwnames_deliverability_timeout = nullptr;  // ("check_deliverability", "timeout")
    PyObject* kwnames_email_timeout = nullptr;           // ("email", "timeout")
    PyTypeObject* native_function_type = nullptr;
    PyObject* property = nullptr;
    PyObject* staticmethod = nullptr;
    PyObject* slot_names = nullptr;
    PyObject* init_defaults = nullptr;
    PyObject* validate_defaults = nullptr;
    PyObject* object_format = nullptr;  // object.__format__, as object's dictionary holds it
    PyObject* code_objects[kMethodCount] = {};
};

extern ModuleState state;

inline PyObject* name(Name which) { return state.names[which]; }

// Module start-up (module.cpp).
PyObject* lookup_global(PyObject* interned_name);
// Adds the start-up trace entry at `line` of the module's source to the pending
// exception; returns -1.
int fail_startup_at(int line);
// Adds to the pending start-up failure a note that names the file of the `logger` module
// and says what the module expects of it.
void note_logger_expectation();

// Start-up steps of the class (email_address_class.cpp).  The code objects' step adds no
// trace entry (its line is the module's); the class assembly adds its own.
int create_method_code_objects();
int assemble_email_address_class();

// Failure traces (traces.cpp).
void add_failure_trace(const char* function_name, int line, const char* file_name);
// Drops the trace code cache without releasing what it holds: objects of a runtime since
// finalised, which must not be touched.
void forget_trace_cache();
// Adds `note` to the pending exception; a note that cannot be added is left out.
void add_failure_note(PyObject* note);

// Calls an outside object with positional arguments only (native_function.cpp, beside the
// function-object type whose calls it shortens).
PyObject* call_outside(PyObject* callable, PyObject* const* args, size_t nargsf);

}  // namespace tolvane
