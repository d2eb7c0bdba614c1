// Module definition, start-up (the creation and execution hooks) and module state.
#include "class_fast_paths.h"
#include "email_address.h"
#include "native_function.h"

#include <cstdio>
#include <iterator>

namespace tolvane {

ModuleState state;

namespace {

constexpr int kBuiltForMajor = 3;
constexpr int kBuiltForMinor = EMAIL_ADDRESS_BUILT_FOR_MINOR;

// Lines of the module's source that start-up failures trace at (the class assembly's are
// with the class).
struct ModuleLines {
    int first;                   // the steps that belong to no statement of their own
    int import_logger;           // from logger import logging
    int import_email_validator;  // from email_validator import validate_email, ...
};
constexpr ModuleLines kModuleLines = {
    .first = 1,
    .import_logger = 14,
    .import_email_validator = 16,
};
// The function name of start-up failure trace entries.
constexpr const char kStartupTraceName[] = "init tolvane.email_address";

struct NameEntry {
    const char* text;
    bool identifier;  // identifiers are interned
};

#define EMAIL_ADDRESS_IDENTIFIER_ENTRY(symbol, text) {text, true},
#define EMAIL_ADDRESS_TEXT_ENTRY(symbol, text) {text, false},
// Indexed by Name.
constexpr NameEntry kNameEntries[kNameCount] = {
    EMAIL_ADDRESS_NAMES(EMAIL_ADDRESS_IDENTIFIER_ENTRY, EMAIL_ADDRESS_TEXT_ENTRY)};
#undef EMAIL_ADDRESS_IDENTIFIER_ENTRY
#undef EMAIL_ADDRESS_TEXT_ENTRY

// ModuleSpec attributes copied into a new module's namespace by the creation hook.
struct SpecAttribute {
    const char* spec_name;
    const char* module_name;
    bool skip_none;
};
constexpr SpecAttribute kSpecAttributes[] = {
    {"loader", "__loader__", false},
    {"origin", "__file__", false},
    {"parent", "__package__", false},
    {"submodule_search_locations", "__path__", true},
};

int create_names_and_constants() {
    for (int index = 0; index < kNameCount; ++index) {
        const NameEntry& entry = kNameEntries[index];
        PyObject* text = entry.identifier ? PyUnicode_InternFromString(entry.text) : PyUnicode_FromString(entry.text);
        if (!text) return -1;
        Py_XSETREF(state.names[index], text);
        if (PyObject_Hash(text) == -1) return -1;
    }
    Py_XSETREF(state.int_2, PyLong_FromLong(2));
    if (!state.int_2) return -1;
    Py_XSETREF(state.int_15, PyLong_FromLong(15));
    if (!state.int_15) return -1;
    Py_XSETREF(state.kwnames_prefix, PyTuple_Pack(1, name(kName_prefix)));
    if (!state.kwnames_prefix) return -1;
    Py_XSETREF(state.kwnames_deliverability_timeout,
               PyTuple_Pack(2, name(kName_check_deliverability), name(kName_timeout)));
    if (!state.kwnames_deliverability_timeout) return -1;
    Py_XSETREF(state.kwnames_email_timeout, PyTuple_Pack(2, name(kName_email), name(kName_timeout)));
    if (!state.kwnames_email_timeout) return -1;
    return 0;
}

int copy_spec_attributes(PyObject* spec, PyObject* module_dict) {
    for (const SpecAttribute& attribute : kSpecAttributes) {
        PyObject* raw_value = nullptr;
        // An absent attribute (AttributeError) is skipped; any other failure is an error.
        int found = PyObject_GetOptionalAttrString(spec, attribute.spec_name, &raw_value);
        if (found < 0) return -1;
        Ref value(raw_value);
        if (!found) continue;
        if (attribute.skip_none && value.get() == Py_None) continue;
        if (PyDict_SetItemString(module_dict, attribute.module_name, value.get()) < 0) return -1;
    }
    return 0;
}

// The recorded module, for a spec of the name it was created under.  Under another name
// the import system would take it for a module of that name and write that name's spec
// over its __spec__: the module loads once per process, under one name.
PyObject* recorded_module_for(PyObject* module_name) {
    int same = PyObject_RichCompareBool(module_name, state.module_name, Py_EQ);
    if (same < 0) return nullptr;
    if (same) return Py_NewRef(state.module);
    PyErr_Format(PyExc_ImportError,
                 "%s is loaded already, as the module %R: it loads once per process, under one name, not also as %R",
                 kModuleName, state.module_name, module_name);
    return nullptr;
}

// The process-wide state outlives the runtime that made it: an embedding program can
// finalise the interpreter and initialise it again, and the library stays loaded.  The
// interpreter that records its ID is marked in its own dictionary, which ends with it; a
// recorded ID whose interpreter is unmarked is one of a runtime since finalised.
// Returns 1 when the current interpreter is marked, 0 when not, -1 on error.
int interpreter_marked(PyInterpreterState* interpreter) {
    PyObject* interpreter_dict = PyInterpreterState_GetDict(interpreter);
    if (!interpreter_dict) {
        PyErr_NoMemory();
        return -1;
    }
    PyObject* mark = nullptr;
    int found = PyDict_GetItemStringRef(interpreter_dict, kModuleName, &mark);
    Py_XDECREF(mark);
    return found;
}

int mark_interpreter(PyInterpreterState* interpreter) {
    PyObject* interpreter_dict = PyInterpreterState_GetDict(interpreter);
    if (!interpreter_dict) {
        PyErr_NoMemory();
        return -1;
    }
    return PyDict_SetItemString(interpreter_dict, kModuleName, Py_True);
}

// Starts afresh after the runtime that made the state was finalised.  Its objects went
// with it: they are dropped, never released.
void forget_finalised_runtime() {
    state = ModuleState();
    built_class = BuiltClass();
    forget_trace_cache();
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    int64_t current_id = PyInterpreterState_GetID(interpreter);
    if (current_id == -1) return nullptr;
    if (state.main_interpreter_id == current_id) {
        int marked = interpreter_marked(interpreter);
        if (marked < 0) return nullptr;
        if (!marked) forget_finalised_runtime();
    }
    if (state.main_interpreter_id == -1) {
        if (mark_interpreter(interpreter) < 0) return nullptr;
        state.main_interpreter_id = current_id;
    } else if (state.main_interpreter_id != current_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    Ref module_name(PyObject_GetAttrString(spec, "name"));
    if (!module_name) return nullptr;
    if (state.module) return recorded_module_for(module_name.get());

    Ref module(PyModule_NewObject(module_name.get()));
    if (!module) return nullptr;
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (!module_dict) return nullptr;
    if (copy_spec_attributes(spec, module_dict) < 0) return nullptr;
    return module.release();
}

// Version check: a mismatch of major.minor is a warning, not an error.
int warn_on_version_mismatch() {
    int running_major = static_cast<int>((Py_Version >> 24) & 0xFF);
    int running_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (running_major == kBuiltForMajor && running_minor == kBuiltForMinor) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", kBuiltForMajor,
                  kBuiltForMinor, kModuleName, "does not match", running_major, running_minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// Enters the module under its dotted name when that key is free.  Returns 1 when it did,
// 0 when the key was taken, -1 on error.
int register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    int present = PyDict_Contains(modules, name(kName_module_name));
    if (present < 0) return -1;
    if (present) return 0;
    if (PyDict_SetItem(modules, name(kName_module_name), module) < 0) return -1;
    return 1;
}

// Takes back the registration of a failed start-up while the key still holds `module`,
// so that a later import runs start-up again (the import system removes only the name it
// imported).  The start-up failure stays pending.
void withdraw_registration(PyObject* module) {
    PyObject* failure = PyErr_GetRaisedException();
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* entry = nullptr;
    if (PyDict_GetItemRef(modules, name(kName_module_name), &entry) > 0 && entry == module) {
        PyDict_DelItem(modules, name(kName_module_name));
    }
    Py_XDECREF(entry);
    PyErr_Clear();
    PyErr_SetRaisedException(failure);
}

PyObject* capture_builtin(Name which) {
    PyObject* value = nullptr;
    int found = PyObject_GetOptionalAttr(state.builtins, name(which), &value);
    if (found == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name(which));
    return value;
}

int create_constant_tuples() {
    Py_XSETREF(state.slot_names, PyTuple_Pack(2, name(kName_slot_email), name(kName_slot_timeout)));
    if (!state.slot_names) return -1;
    Py_XSETREF(state.init_defaults, PyTuple_Pack(2, Py_None, state.int_15));
    if (!state.init_defaults) return -1;
    Py_XSETREF(state.validate_defaults, PyTuple_Pack(1, state.int_2));
    if (!state.validate_defaults) return -1;
    return 0;
}

// The module import of an import statement: a loaded module that already has every
// requested name is used as it is; anything else goes through the import machinery.
PyObject* import_module(Name module_name, const Name* requested, Py_ssize_t count) {
    Ref module(PyImport_GetModule(name(module_name)));
    if (!module && PyErr_Occurred()) return nullptr;
    if (module) {
        bool complete = true;
        for (Py_ssize_t index = 0; index < count && complete; ++index) {
            int has = PyObject_HasAttrWithError(module.get(), name(requested[index]));
            if (has < 0) return nullptr;
            complete = has == 1;
        }
        if (complete) return module.release();
        module.reset();
    }
    Ref locals(PyDict_New());
    if (!locals) return nullptr;
    Ref fromlist(PyList_New(count));
    if (!fromlist) return nullptr;
    for (Py_ssize_t index = 0; index < count; ++index) {
        PyList_SET_ITEM(fromlist.get(), index, Py_NewRef(name(requested[index])));
    }
    return PyImport_ImportModuleLevelObject(name(module_name), state.namespace_dict, locals.get(), fromlist.get(), 0);
}

// The name import of an import statement, with the fallback to a submodule of that name.
PyObject* import_name(PyObject* module, PyObject* wanted) {
    PyObject* value = PyObject_GetAttr(module, wanted);
    if (value) return value;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref package_name(PyObject_GetAttr(module, name(kName_name_attr)));
        if (package_name) {
            Ref full_name(PyUnicode_FromFormat("%S.%S", package_name.get(), wanted));
            if (full_name) {
                value = PyImport_GetModule(full_name.get());
                if (value) return value;
            }
        }
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", wanted);
    return nullptr;
}

// Called on the pending failure when a requested name cannot be imported, or null.
using MissingNameNote = void (*)();

int import_names(Name module_name, const Name* requested, Py_ssize_t count, MissingNameNote note_missing_name) {
    Ref module(import_module(module_name, requested, count));
    if (!module) return -1;
    for (Py_ssize_t index = 0; index < count; ++index) {
        Ref value(import_name(module.get(), name(requested[index])));
        if (!value) {
            if (note_missing_name) note_missing_name();
            return -1;
        }
        if (PyDict_SetItem(state.namespace_dict, name(requested[index]), value.get()) < 0) return -1;
    }
    return 0;
}

// The note on start-up failures that lie with the `logger` module: a program's own
// logger.py found first on sys.path is the usual cause.  %U tells where it came from.
constexpr const char kLoggerNote[] =
    "tolvane.email_address takes the decorator factory `logging` from the module `logger`, here %U. It expects "
    "logging(*, prefix) to return a decorator, which it applies to EmailAddress.__init__ and to the staticmethod "
    "EmailAddress.validate. A program's own logger.py earlier on sys.path hides the logger module installed with "
    "tolvane.";

// Where the `logger` module in sys.modules came from, for the note.
PyObject* describe_logger_origin() {
    Ref logger(PyImport_GetModule(name(kName_logger)));
    if (!logger && PyErr_Occurred()) return nullptr;
    PyObject* file = nullptr;
    if (logger && PyObject_GetOptionalAttr(logger.get(), name(kName_file_attr), &file) < 0) return nullptr;
    Ref owned_file(file);
    if (!file || file == Py_None) return PyUnicode_FromString("one that has no __file__");
    return PyUnicode_FromFormat("the one loaded from %S", file);
}

constexpr Name kLoggerNames[] = {kName_logging};
constexpr Name kEmailValidatorNames[] = {kName_validate_email, kName_ValidatedEmail, kName_EmailNotValidError};

// The steps up to the names and constants: their failures add no trace entry.
int prepare_namespace(PyObject* module) {
    Py_XSETREF(state.namespace_dict, Py_XNewRef(PyModule_GetDict(module)));
    if (!state.namespace_dict) return -1;
    Py_XSETREF(state.builtins, PyImport_AddModuleRef("builtins"));
    if (!state.builtins) return -1;
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) return -1;
    if (warn_on_version_mismatch() < 0) return -1;
    return create_names_and_constants();
}

// The steps after the registration in sys.modules, up to the end of the module.
int define_module_contents() {
    Py_XSETREF(state.property, capture_builtin(kName_property));
    if (!state.property) return fail_startup_at(kModuleLines.first);
    Py_XSETREF(state.staticmethod, capture_builtin(kName_staticmethod));
    if (!state.staticmethod) return fail_startup_at(kModuleLines.first);
    if (create_constant_tuples() < 0) return fail_startup_at(kModuleLines.first);
    if (create_method_code_objects() < 0) return fail_startup_at(kModuleLines.first);

    if (import_names(kName_logger, kLoggerNames, std::ssize(kLoggerNames), note_logger_expectation) < 0) {
        return fail_startup_at(kModuleLines.import_logger);
    }
    if (import_names(kName_email_validator, kEmailValidatorNames, std::ssize(kEmailValidatorNames), nullptr) < 0) {
        return fail_startup_at(kModuleLines.import_email_validator);
    }
    if (assemble_email_address_class() < 0) return -1;

    Ref test_dict(PyDict_New());
    if (!test_dict) return fail_startup_at(kModuleLines.first);
    if (PyDict_SetItem(state.namespace_dict, name(kName_test_attr), test_dict.get()) < 0) {
        return fail_startup_at(kModuleLines.first);
    }
    return 0;
}

// Runs the module-level steps from the namespace on; each failing step adds its own trace
// entry.  A failure after the registration in sys.modules takes the registration back.
int run_module_steps(PyObject* module) {
    if (prepare_namespace(module) < 0) return -1;
    PyTypeObject* function_type = create_native_function_type();
    if (!function_type) return fail_startup_at(kModuleLines.first);
    Py_XSETREF(state.native_function_type, function_type);
    int registered = register_in_sys_modules(module);
    if (registered < 0) return fail_startup_at(kModuleLines.first);
    if (define_module_contents() == 0) return 0;
    if (registered) withdraw_registration(module);
    return -1;
}

int execute_module(PyObject* module) {
    if (state.module) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'email_address' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    Py_XSETREF(state.module_name, PyModule_GetNameObject(module));
    if (!state.module_name) return -1;
    state.module = Py_NewRef(module);
    if (run_module_steps(module) == 0) return 0;
    Py_CLEAR(state.module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "email_address",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
};

}  // namespace

int fail_startup_at(int line) {
    add_failure_trace(kStartupTraceName, line, kSourcePath);
    return -1;
}

void note_logger_expectation() {
    // The failure is kept aside while the note is made: reading __file__ can run code.
    PyObject* failure = PyErr_GetRaisedException();
    Ref origin(describe_logger_origin());
    Ref note(origin ? PyUnicode_FromFormat(kLoggerNote, origin.get()) : nullptr);
    PyErr_Clear();
    PyErr_SetRaisedException(failure);
    if (note) add_failure_note(note.get());
}

PyObject* lookup_global(PyObject* interned_name) {
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(interned_name)->hash;
    PyObject* value = _PyDict_GetItem_KnownHash(state.namespace_dict, interned_name, hash);
    if (value) return Py_NewRef(value);
    // Only a missing name falls through to builtins: an error of the lookup itself (a
    // key's comparison that raised) propagates.
    if (PyErr_Occurred()) return nullptr;
    int found = PyObject_GetOptionalAttr(state.builtins, interned_name, &value);
    if (found == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", interned_name);
    return value;
}

}  // namespace tolvane

PyMODINIT_FUNC PyInit_email_address(void) { return PyModuleDef_Init(&tolvane::module_definition); }
