// The EmailAddress class: its method table, parameter tables and code objects, the class
// assembly run at start-up, and the bodies of its seven functions, validation among them.
#include "email_address.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace tolvane {
namespace {

// --- parameter tables ---------------------------------------------------------

constexpr const char kInitTrace[] = "tolvane.email_address.EmailAddress.__init__";
constexpr const char kEmailTrace[] = "tolvane.email_address.EmailAddress.email";
constexpr const char kValidateTrace[] = "tolvane.email_address.EmailAddress.validate";
constexpr const char kTimeoutTrace[] = "tolvane.email_address.EmailAddress.timeout";
constexpr const char kIsValidTrace[] = "tolvane.email_address.EmailAddress.is_valid";

constexpr ParameterTable kInitParameters = parameter_table({
    "__init__", kInitTrace, 23, 27, 1, 3,
    {&state.names[kName_self], &state.names[kName_email], &state.names[kName_timeout], nullptr},
    {Rule::none, Rule::str_or_none, Rule::integer},
    {Default::required, Default::none, Default::int_15},
});
constexpr ParameterTable kEmailGetterParameters = parameter_table({
    "email", kEmailTrace, 34, 0, 1, 1,
    {&state.names[kName_self], nullptr},
    {Rule::none},
    {Default::required},
});
constexpr ParameterTable kEmailSetterParameters = parameter_table({
    "email", kEmailTrace, 39, 0, 2, 2,
    {&state.names[kName_self], &state.names[kName_email], nullptr},
    {Rule::none, Rule::exact_str},
    {Default::required, Default::required},
});
constexpr ParameterTable kValidateParameters = parameter_table({
    "validate", kValidateTrace, 45, 49, 1, 2,
    {&state.names[kName_email], &state.names[kName_timeout], nullptr},
    {Rule::exact_str, Rule::integer},
    {Default::required, Default::int_2},
});
constexpr ParameterTable kTimeoutGetterParameters = parameter_table({
    "timeout", kTimeoutTrace, 84, 0, 1, 1,
    {&state.names[kName_self], nullptr},
    {Rule::none},
    {Default::required},
});
constexpr ParameterTable kTimeoutSetterParameters = parameter_table({
    "timeout", kTimeoutTrace, 88, 89, 2, 2,
    {&state.names[kName_self], &state.names[kName_value], nullptr},
    {Rule::none, Rule::integer},
    {Default::required, Default::required},
});
constexpr ParameterTable kIsValidParameters = parameter_table({
    "is_valid", kIsValidTrace, 98, 0, 1, 1,
    {&state.names[kName_self], nullptr},
    {Rule::none},
    {Default::required},
});

PyObject* fail_at(const ParameterTable& table, int line) {
    add_failure_trace(table.trace_name, line, kSourcePath);
    return nullptr;
}

// --- constructor and properties ------------------------------------------------

PyObject* init_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kInitParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    PyObject* self = slots.values[0];
    if (set_attribute(self, name(kName_email), slots.values[1]) < 0) return fail_at(kInitParameters, 29);
    if (set_attribute(self, name(kName_timeout), slots.values[2]) < 0) return fail_at(kInitParameters, 30);
    Py_RETURN_NONE;
}

PyObject* email_getter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kEmailGetterParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    Ref value(PyObject_GetAttr(slots.values[0], name(kName_private_email)));
    if (!value || check_getter_result(value.get()) < 0) return fail_at(kEmailGetterParameters, 36);
    return value.release();
}

PyObject* email_setter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kEmailSetterParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    if (set_attribute(slots.values[0], name(kName_private_email), slots.values[1]) < 0) {
        return fail_at(kEmailSetterParameters, 41);
    }
    Py_RETURN_NONE;
}

PyObject* timeout_getter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kTimeoutGetterParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    PyObject* value = PyObject_GetAttr(slots.values[0], name(kName_private_timeout));
    if (!value) return fail_at(kTimeoutGetterParameters, 86);
    return value;
}

PyObject* timeout_setter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kTimeoutSetterParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    if (set_attribute(slots.values[0], name(kName_private_timeout), slots.values[1]) < 0) {
        return fail_at(kTimeoutSetterParameters, 94);
    }
    Py_RETURN_NONE;
}

// --- validation ----------------------------------------------------------------

// Raises `object` the way a raise statement does.  Always leaves an exception set.
void raise_object(PyObject* object) {
    if (PyExceptionInstance_Check(object)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(object)), object);
        return;
    }
    if (PyExceptionClass_Check(object)) {
        Ref instance(PyObject_CallNoArgs(object));
        if (!instance) return;
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                         object, Py_TYPE(instance.get()));
            return;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
        return;
    }
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
}

// Asks email_validator about the address.  Returns 1 when it accepted the address,
// -1 with an exception set and *failing_line at the step that raised.
int consult_validator(PyObject* email, PyObject* timeout, int* failing_line) {
    *failing_line = 65;
    Ref validate_email(lookup_global(name(kName_validate_email)));
    if (!validate_email) return -1;
    PyObject* call_args[] = {nullptr, email, Py_True, timeout};
    Ref result(PyObject_Vectorcall(validate_email.get(), call_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   state.kwnames_deliverability_timeout));
    if (!result) return -1;

    *failing_line = 71;
    Ref validated_class(lookup_global(name(kName_ValidatedEmail)));
    if (!validated_class) return -1;
    int validated = PyObject_IsInstance(result.get(), validated_class.get());
    if (validated < 0) return -1;
    if (validated) return 1;

    *failing_line = 72;
    Ref error_class(lookup_global(name(kName_EmailNotValidError)));
    if (!error_class) return -1;
    PyObject* error_args[] = {nullptr, name(kName_email_not_valid)};
    Ref error(call_outside(error_class.get(), error_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET));
    if (!error) return -1;
    raise_object(error.get());
    return -1;
}

// text.rstrip(".").  The str type's own method cannot be replaced, so for an exact str the
// same result (the very object when nothing is stripped) is formed here directly.
PyObject* strip_trailing_dots(PyObject* text) {
    if (PyUnicode_CheckExact(text)) {
        Py_ssize_t end = PyUnicode_GET_LENGTH(text);
        while (end > 0 && PyUnicode_READ_CHAR(text, end - 1) == '.') --end;
        return PyUnicode_Substring(text, 0, end);
    }
    PyObject* strip_args[] = {text, name(kName_dot)};
    return PyObject_VectorcallMethod(name(kName_rstrip), strip_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The reason text of the pending exception, which is caught: it is the thread's handled
// exception while it is formatted.  It is handled on a level of the thread's exception
// stack of its own, as a generator frame pushes one, so the caller's level (which may be
// a generator's) is never written.
PyObject* reason_of_caught_exception() {
    Ref caught(PyErr_GetRaisedException());
    PyThreadState* thread = PyThreadState_Get();
    // The level owns its value: code run meanwhile may replace it, as an except block does.
    _PyErr_StackItem handler_level = {Py_NewRef(caught.get()), thread->exc_info};
    thread->exc_info = &handler_level;
    PyObject* reason = nullptr;
    Ref text(PyObject_Format(caught.get(), name(kName_empty)));
    if (text) reason = strip_trailing_dots(text.get());
    thread->exc_info = handler_level.previous_item;
    Py_XDECREF(handler_level.exc_value);
    return reason;
}

PyObject* validate_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kValidateParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    int failing_line = 0;
    PyObject* status = Py_True;
    Ref message;
    if (consult_validator(slots.values[0], slots.values[1], &failing_line) > 0) {
        message = Ref::borrowed(name(kName_Valid));
    } else {
        add_failure_trace(kValidateTrace, failing_line, kSourcePath);
        // Exceptions that derive from BaseException only pass through.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        message = Ref(reason_of_caught_exception());
        if (!message) return fail_at(kValidateParameters, 79);
        status = Py_False;
    }
    PyObject* pair = PyTuple_New(2);
    if (!pair) return fail_at(kValidateParameters, 81);
    PyTuple_SET_ITEM(pair, 0, Py_NewRef(status));
    PyTuple_SET_ITEM(pair, 1, message.release());
    return pair;
}

PyObject* raise_unpack_length_error(Py_ssize_t obtained) {
    if (obtained > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
    } else {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", obtained, obtained == 1 ? "" : "s");
    }
    return nullptr;
}

// Unpacks exactly two values from `result` and returns the first.
PyObject* first_of_two(PyObject* result) {
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        Py_ssize_t length = PySequence_Fast_GET_SIZE(result);
        if (length != 2) return raise_unpack_length_error(length);
        return Py_NewRef(PySequence_Fast_GET_ITEM(result, 0));
    }
    Ref iterator(PyObject_GetIter(result));
    if (!iterator) return nullptr;
    // PyIter_Next clears a StopIteration; any other exception stays set.
    Ref first(PyIter_Next(iterator.get()));
    if (!first) return PyErr_Occurred() ? nullptr : raise_unpack_length_error(0);
    Ref second(PyIter_Next(iterator.get()));
    if (!second) return PyErr_Occurred() ? nullptr : raise_unpack_length_error(1);
    Ref third(PyIter_Next(iterator.get()));
    if (third) return raise_unpack_length_error(3);
    if (PyErr_Occurred()) return nullptr;
    return first.release();
}

PyObject* is_valid_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kIsValidParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    PyObject* self = slots.values[0];
    Ref email_address_class(lookup_global(name(kName_EmailAddress)));
    if (!email_address_class) return fail_at(kIsValidParameters, 100);
    Ref validate(PyObject_GetAttr(email_address_class.get(), name(kName_validate)));
    if (!validate) return fail_at(kIsValidParameters, 100);
    Ref email(PyObject_GetAttr(self, name(kName_private_email)));
    if (!email) return fail_at(kIsValidParameters, 100);
    Ref timeout(PyObject_GetAttr(self, name(kName_private_timeout)));
    if (!timeout) return fail_at(kIsValidParameters, 100);
    PyObject* call_args[] = {nullptr, email.get(), timeout.get()};
    Ref result(PyObject_Vectorcall(validate.get(), call_args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   state.kwnames_email_timeout));
    if (!result) return fail_at(kIsValidParameters, 100);
    PyObject* status = first_of_two(result.get());
    if (!status) return fail_at(kIsValidParameters, 100);
    return status;
}

// --- method table ----------------------------------------------------------------

constexpr const char kValidateDoc[] =
    "\n"
    "            Validates the email address in sync / async mode.\n"
    "\n"
    "            :param email: 'jane.doe@example.com'\n"
    "            :param timeout: 0..X sec\n"
    "            :return:\n"
    "            ";

PyCFunction as_c_function(PyCFunctionFastWithKeywords function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

constexpr int kFastCallWithKeywords = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef method_entries[kMethodCount] = {
    {"__init__", as_c_function(init_entry), kFastCallWithKeywords, nullptr},
    {"email", as_c_function(email_getter_entry), kFastCallWithKeywords, nullptr},
    {"email", as_c_function(email_setter_entry), kFastCallWithKeywords, nullptr},
    {"validate", as_c_function(validate_entry), kFastCallWithKeywords, kValidateDoc},
    {"timeout", as_c_function(timeout_getter_entry), kFastCallWithKeywords, nullptr},
    {"timeout", as_c_function(timeout_setter_entry), kFastCallWithKeywords, nullptr},
    {"is_valid", as_c_function(is_valid_entry), kFastCallWithKeywords, nullptr},
};

// --- code objects ----------------------------------------------------------------

// A position in the module's source: a line and the columns of the expression on it.
struct SourcePosition {
    int line;
    int start_column;
    int end_column;
};

constexpr int kMaxVariables = 6;
constexpr int kMaxPositions = 8;

// What introspection reads of a method: names, first line, arguments and the positions of
// its annotations and statements.  The code itself is never run.
struct CodeLayout {
    Name name;
    int first_line;
    int argument_count;
    int variable_count;
    Name variables[kMaxVariables];
    int position_count;
    SourcePosition positions[kMaxPositions];
};

// Indexed by Method.
constexpr CodeLayout kCodeLayouts[kMethodCount] = {
    {kName_init, 23, 3, 3, {kName_self, kName_email, kName_timeout},
     4, {{26, 15, 18}, {27, 17, 20}, {29, 8, 26}, {30, 8, 30}}},
    {kName_email, 34, 1, 1, {kName_self}, 2, {{34, 23, 26}, {36, 8, 27}}},
    {kName_email, 39, 2, 2, {kName_self, kName_email}, 2, {{39, 27, 30}, {41, 8, 28}}},
    {kName_validate, 45, 2, 6, {kName_email, kName_timeout, kName_res, kName_status, kName_message, kName_exc},
     8, {{48, 15, 18}, {49, 17, 20}, {50, 9, 25}, {65, 12, 83}, {71, 12, 47}, {72, 16, 62}, {79, 12, 45}, {81, 8, 30}}},
    {kName_timeout, 84, 1, 1, {kName_self}, 1, {{86, 8, 29}}},
    {kName_timeout, 88, 2, 2, {kName_self, kName_value}, 2, {{89, 19, 22}, {94, 8, 30}}},
    {kName_is_valid, 98, 1, 3, {kName_self, kName_status, kName_message}, 2, {{98, 26, 30}, {100, 8, 91}}},
};

// Location-table codes of the interpreter's format.
constexpr int kShortFormLimit = 10;
constexpr int kOneLineForm = 10;
constexpr int kLongForm = 14;

struct LineTableWriter {
    unsigned char bytes[16 * (kMaxPositions + 1)];
    int length = 0;

    void put(int byte) { bytes[length++] = static_cast<unsigned char>(byte); }
    void put_varint(unsigned int value) {
        while (value >= 64) {
            put(static_cast<int>((value & 63) | 64));
            value >>= 6;
        }
        put(static_cast<int>(value));
    }
    void put_signed_varint(int value) {
        put_varint(value < 0 ? (static_cast<unsigned int>(-value) << 1) | 1 : static_cast<unsigned int>(value) << 1);
    }
    // One entry covering one code unit.
    void put_entry(int line_delta, int start_column, int end_column) {
        int width = end_column - start_column;
        if (line_delta == 0 && start_column < 8 * kShortFormLimit && width >= 0 && width < 16) {
            put(0x80 | ((start_column / 8) << 3));
            put(((start_column % 8) << 4) | width);
        } else if (line_delta >= 0 && line_delta < 3 && start_column < 128 && end_column < 128) {
            put(0x80 | ((kOneLineForm + line_delta) << 3));
            put(start_column);
            put(end_column);
        } else {
            put(0x80 | (kLongForm << 3));
            put_signed_varint(line_delta);
            put_varint(0);
            put_varint(static_cast<unsigned int>(start_column + 1));
            put_varint(static_cast<unsigned int>(end_column + 1));
        }
    }
};

PyObject* new_code_object(const CodeLayout& layout, PyObject* variables) {
    LineTableWriter table;
    table.put_entry(0, 8, 9);
    int line = layout.first_line;
    for (int index = 0; index < layout.position_count; ++index) {
        const SourcePosition& position = layout.positions[index];
        table.put_entry(position.line - line, position.start_column, position.end_column);
        line = position.line;
    }
    Ref line_table(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(table.bytes), table.length));
    if (!line_table) return nullptr;
    Py_ssize_t code_length = (2 * static_cast<Py_ssize_t>(table.length) + 4) / 4 * 4;
    Ref code(PyBytes_FromStringAndSize(nullptr, code_length));
    if (!code) return nullptr;
    std::fill_n(PyBytes_AS_STRING(code.get()), code_length, '\0');
    Ref empty_tuple(PyTuple_New(0));
    if (!empty_tuple) return nullptr;
    Ref empty_bytes(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty_bytes) return nullptr;
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        layout.argument_count, 0, 0, layout.variable_count, 0, CO_OPTIMIZED | CO_NEWLOCALS, code.get(), empty_tuple.get(),
        empty_tuple.get(), variables, empty_tuple.get(), empty_tuple.get(), name(kName_source_path), name(layout.name),
        name(layout.name), layout.first_line, line_table.get(), empty_bytes.get()));
}

bool same_variables(const CodeLayout& first, const CodeLayout& second) {
    if (first.variable_count != second.variable_count) return false;
    for (int index = 0; index < first.variable_count; ++index) {
        if (first.variables[index] != second.variables[index]) return false;
    }
    return true;
}

// --- class assembly ----------------------------------------------------------------

// The decorator returned by `logging(prefix=__name__)`.
PyObject* make_decorator() {
    Ref logging(lookup_global(name(kName_logging)));
    if (!logging) return nullptr;
    Ref module_name(lookup_global(name(kName_name_attr)));
    if (!module_name) return nullptr;
    PyObject* call_args[] = {nullptr, module_name.get()};
    PyObject* decorator =
        PyObject_Vectorcall(logging.get(), call_args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, state.kwnames_prefix);
    if (!decorator) note_logger_expectation();
    return decorator;
}

// A dict of parameter names to annotation strs, in the order given.
PyObject* make_annotations(std::initializer_list<std::pair<Name, Name>> items) {
    Ref annotations(PyDict_New());
    if (!annotations) return nullptr;
    for (const auto& [key, value] : items) {
        if (PyDict_SetItem(annotations.get(), name(key), name(value)) < 0) return nullptr;
    }
    return annotations.release();
}

PyObject* make_method(Method which, Name qualname, PyObject* annotations) {
    Ref method(new_method_object(&method_entries[which], name(qualname), state.code_objects[which]));
    if (!method) return nullptr;
    if (annotations) set_method_annotations(method.get(), annotations);
    return method.release();
}

PyObject* call_one(PyObject* callable, PyObject* argument) {
    PyObject* call_args[] = {nullptr, argument};
    return call_outside(callable, call_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

// Applies a decorator that `logging` returned.
PyObject* decorate(PyObject* decorator, PyObject* target) {
    PyObject* decorated = call_one(decorator, target);
    if (!decorated) note_logger_expectation();
    return decorated;
}

// Stores property(getter) under `key`.
int add_property(PyObject* class_namespace, Name key, Method getter, Name qualname, PyObject* annotations) {
    Ref method(make_method(getter, qualname, annotations));
    if (!method) return -1;
    Ref property(call_one(state.property, method.get()));
    if (!property) return -1;
    return PyDict_SetItem(class_namespace, name(key), property.get());
}

// Replaces the property under `key` by the one its `setter` returns for the setter method.
int add_property_setter(PyObject* class_namespace, Name key, Method setter_method, Name qualname,
                        PyObject* annotations) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(class_namespace, name(key), &found) <= 0) {
        PyErr_Clear();
        found = lookup_global(name(key));
        if (!found) return -1;
    }
    Ref getter_property(found);
    Ref setter(PyObject_GetAttr(getter_property.get(), name(kName_setter)));
    if (!setter) return -1;
    Ref method(make_method(setter_method, qualname, annotations));
    if (!method) return -1;
    Ref property(call_one(setter.get(), method.get()));
    if (!property) return -1;
    return PyDict_SetItem(class_namespace, name(key), property.get());
}

int add_constructor(PyObject* class_namespace) {
    Ref decorator(make_decorator());
    if (!decorator) return -1;
    Ref annotations(make_annotations({{kName_email, kName_type_str}, {kName_timeout, kName_type_int}}));
    if (!annotations) return -1;
    Ref method(make_method(kMethod_init, kName_EmailAddress___init__, annotations.get()));
    if (!method) return -1;
    set_method_defaults(method.get(), state.init_defaults);
    Ref decorated(decorate(decorator.get(), method.get()));
    if (!decorated) return -1;
    return PyDict_SetItem(class_namespace, name(kName_init), decorated.get());
}

int add_validate(PyObject* class_namespace, int* failed_line) {
    *failed_line = 46;
    Ref decorator(make_decorator());
    if (!decorator) return -1;
    *failed_line = 45;
    Ref annotations(make_annotations(
        {{kName_email, kName_type_str}, {kName_timeout, kName_type_int}, {kName_return, kName_type_result}}));
    if (!annotations) return -1;
    Ref method(make_method(kMethod_validate, kName_EmailAddress_validate, annotations.get()));
    if (!method) return -1;
    set_method_defaults(method.get(), state.validate_defaults);
    Ref static_method(call_one(state.staticmethod, method.get()));
    if (!static_method) return -1;
    *failed_line = 46;
    Ref decorated(decorate(decorator.get(), static_method.get()));
    if (!decorated) return -1;
    *failed_line = 45;
    return PyDict_SetItem(class_namespace, name(kName_validate), decorated.get());
}

int fill_class_namespace(PyObject* class_namespace, int* failed_line) {
    *failed_line = 20;
    if (PyDict_SetItem(class_namespace, name(kName_module_attr), name(kName_module_name)) < 0) return -1;
    if (PyDict_SetItem(class_namespace, name(kName_qualname_attr), name(kName_EmailAddress)) < 0) return -1;
    *failed_line = 21;
    if (PyDict_SetItem(class_namespace, name(kName_slots_attr), state.slot_names) < 0) return -1;
    *failed_line = 23;
    if (add_constructor(class_namespace) < 0) return -1;

    *failed_line = 34;
    Ref email_getter_annotations(make_annotations({{kName_return, kName_type_str}}));
    if (!email_getter_annotations) return -1;
    if (add_property(class_namespace, kName_email, kMethod_email_getter, kName_EmailAddress_email,
                     email_getter_annotations.get()) < 0) {
        return -1;
    }
    *failed_line = 39;
    Ref email_setter_annotations(make_annotations({{kName_email, kName_type_str}}));
    if (!email_setter_annotations) return -1;
    if (add_property_setter(class_namespace, kName_email, kMethod_email_setter, kName_EmailAddress_email,
                            email_setter_annotations.get()) < 0) {
        return -1;
    }

    if (add_validate(class_namespace, failed_line) < 0) return -1;

    *failed_line = 84;
    if (add_property(class_namespace, kName_timeout, kMethod_timeout_getter, kName_EmailAddress_timeout, nullptr) <
        0) {
        return -1;
    }
    *failed_line = 88;
    Ref timeout_setter_annotations(make_annotations({{kName_value, kName_type_int}}));
    if (!timeout_setter_annotations) return -1;
    if (add_property_setter(class_namespace, kName_timeout, kMethod_timeout_setter, kName_EmailAddress_timeout,
                            timeout_setter_annotations.get()) < 0) {
        return -1;
    }
    *failed_line = 98;
    Ref is_valid_annotations(make_annotations({{kName_return, kName_type_bool}}));
    if (!is_valid_annotations) return -1;
    return add_property(class_namespace, kName_is_valid, kMethod_is_valid, kName_EmailAddress_is_valid,
                        is_valid_annotations.get());
}

}  // namespace

int create_code_objects() {
    Ref variable_tuples[kMethodCount];
    for (int which = 0; which < kMethodCount; ++which) {
        const CodeLayout& layout = kCodeLayouts[which];
        for (int earlier = 0; earlier < which && !variable_tuples[which]; ++earlier) {
            if (same_variables(kCodeLayouts[earlier], layout)) {
                variable_tuples[which] = Ref::borrowed(variable_tuples[earlier].get());
            }
        }
        if (!variable_tuples[which]) {
            variable_tuples[which] = Ref(PyTuple_New(layout.variable_count));
            if (!variable_tuples[which]) return -1;
            for (int index = 0; index < layout.variable_count; ++index) {
                PyTuple_SET_ITEM(variable_tuples[which].get(), index, Py_NewRef(name(layout.variables[index])));
            }
        }
        PyObject* code = new_code_object(layout, variable_tuples[which].get());
        if (!code) return -1;
        Py_XSETREF(state.code_objects[which], code);
    }
    return 0;
}

int assemble_email_address_class(int* failed_line) {
    *failed_line = 20;
    Ref class_namespace(PyDict_New());
    if (!class_namespace) return -1;
    if (fill_class_namespace(class_namespace.get(), failed_line) < 0) return -1;
    *failed_line = 20;
    Ref no_bases(PyTuple_New(0));
    if (!no_bases) return -1;
    PyObject* type_args[] = {nullptr, name(kName_EmailAddress), no_bases.get(), class_namespace.get()};
    Ref email_address_class(call_outside(reinterpret_cast<PyObject*>(&PyType_Type), type_args + 1,
                                         3 | PY_VECTORCALL_ARGUMENTS_OFFSET));
    if (!email_address_class) return -1;
    return PyDict_SetItem(state.namespace_dict, name(kName_EmailAddress), email_address_class.get());
}

}  // namespace tolvane
