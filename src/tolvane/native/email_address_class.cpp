// The EmailAddress class.  Each of its functions has, together: its lines in the module's
// source (where its failure trace entries point), its code layout, its parameter table,
// its body and its entry.  Then the method table, and the class assembly run at start-up.
#include "binding.h"
#include "class_fast_paths.h"
#include "code_object.h"
#include "email_address.h"
#include "native_function.h"

#include <initializer_list>
#include <utility>

namespace tolvane {
namespace {

// Ordinary attribute assignment for an interned name: the setattro slot of the object's
// type, as PyObject_SetAttr would call it.
int set_attribute(PyObject* object, PyObject* interned_name, PyObject* value) {
    setattrofunc setattro = Py_TYPE(object)->tp_setattro;
    return setattro ? setattro(object, interned_name, value) : PyObject_SetAttr(object, interned_name, value);
}

// self.<slot's attribute>: while the fast paths hold for self's class, the slot itself; an
// empty slot, like any other case, takes the ordinary attribute access, whose
// AttributeError names the attribute and the object.
PyObject* read_slot_attribute(PyObject* self, Slot slot) {
    PyObject** address = nullptr;
    if (direct_slot(self, slot, &address) < 0) return nullptr;
    if (address && *address) return Py_NewRef(*address);
    return PyObject_GetAttr(self, name(kSlotAttributeNames[slot]));
}

// self.<slot's attribute> = value, into the slot itself while the fast paths hold for
// self's class, as the slot's member descriptor would store it.
int write_slot_attribute(PyObject* self, Slot slot, PyObject* value) {
    PyObject** address = nullptr;
    if (direct_slot(self, slot, &address) < 0) return -1;
    if (address) {
        Py_XSETREF(*address, Py_NewRef(value));
        return 0;
    }
    return set_attribute(self, name(kSlotAttributeNames[slot]), value);
}

// Adds the trace entry of `table`'s function at `line` to the pending exception; returns null.
PyObject* fail_at(const ParameterTable& table, int line) {
    add_failure_trace(table.trace_name, line, kSourcePath);
    return nullptr;
}

// --- class EmailAddress ------------------------------------------------------------

struct ClassLines {
    int class_statement;  // the namespace, the class and its binding at start-up
    int slots;            // __slots__
};
constexpr ClassLines kClassLines = {
    .class_statement = 20,
    .slots = 21,
};

// --- EmailAddress.__init__ ------------------------------------------------------------

struct InitLines {
    int first;  // binding; at start-up, every step of the constructor's definition
    int email_parameter;
    int timeout_parameter;  // also its int conversion
    int store_email;        // self.email = email
    int store_timeout;      // self.timeout = timeout
};
constexpr InitLines kInitLines = {
    .first = 23,
    .email_parameter = 26,
    .timeout_parameter = 27,
    .store_email = 29,
    .store_timeout = 30,
};

constexpr CodeLayout kInitCode = {
    .name = kName_init,
    .first_line = kInitLines.first,
    .argument_count = 3,
    .variable_count = 3,
    .variables = {kName_self, kName_email, kName_timeout},
    .position_count = 4,
    .positions = {{kInitLines.email_parameter, 15, 18},
                  {kInitLines.timeout_parameter, 17, 20},
                  {kInitLines.store_email, 8, 26},
                  {kInitLines.store_timeout, 8, 30}},
};

constexpr ParameterTable kInitParameters = parameter_table({
    .message_name = "__init__",
    .trace_name = "tolvane.email_address.EmailAddress.__init__",
    .first_line = kInitLines.first,
    .int_parameter_line = kInitLines.timeout_parameter,
    .required_count = 1,
    .total_count = 3,
    .parameter_names = {&state.names[kName_self], &state.names[kName_email], &state.names[kName_timeout], nullptr},
    .rules = {Rule::none, Rule::str_or_none, Rule::integer},
    .defaults = {Default::required, Default::none, Default::int_15},
});

PyObject* init_body(PyObject* self, PyObject* email, PyObject* timeout) {
    if (set_attribute(self, name(kName_email), email) < 0) return fail_at(kInitParameters, kInitLines.store_email);
    if (set_attribute(self, name(kName_timeout), timeout) < 0) {
        return fail_at(kInitParameters, kInitLines.store_timeout);
    }
    Py_RETURN_NONE;
}

PyObject* init_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kInitParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    return init_body(slots.values[0], slots.values[1], slots.values[2]);
}

// --- EmailAddress.email ---------------------------------------------------------------

constexpr const char kEmailTrace[] = "tolvane.email_address.EmailAddress.email";

struct EmailGetterLines {
    int first;  // binding; the def with its return annotation; at start-up, the property
    int read;   // return self.__email
};
constexpr EmailGetterLines kEmailGetterLines = {
    .first = 34,
    .read = 36,
};

constexpr CodeLayout kEmailGetterCode = {
    .name = kName_email,
    .first_line = kEmailGetterLines.first,
    .argument_count = 1,
    .variable_count = 1,
    .variables = {kName_self},
    .position_count = 2,
    .positions = {{kEmailGetterLines.first, 23, 26}, {kEmailGetterLines.read, 8, 27}},
};

constexpr ParameterTable kEmailGetterParameters = parameter_table({
    .message_name = "email",
    .trace_name = kEmailTrace,
    .first_line = kEmailGetterLines.first,
    .required_count = 1,
    .total_count = 1,
    .parameter_names = {&state.names[kName_self], nullptr},
    .rules = {Rule::none},
    .defaults = {Default::required},
});

PyObject* email_getter_body(PyObject* self) {
    Ref value(read_slot_attribute(self, kSlot_email));
    if (!value || check_getter_result(value.get()) < 0) return fail_at(kEmailGetterParameters, kEmailGetterLines.read);
    return value.release();
}

PyObject* email_getter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kEmailGetterParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    return email_getter_body(slots.values[0]);
}

struct EmailSetterLines {
    int first;  // binding; the def with the email parameter; at start-up, the property setter
    int store;  // self.__email = email
};
constexpr EmailSetterLines kEmailSetterLines = {
    .first = 39,
    .store = 41,
};

constexpr CodeLayout kEmailSetterCode = {
    .name = kName_email,
    .first_line = kEmailSetterLines.first,
    .argument_count = 2,
    .variable_count = 2,
    .variables = {kName_self, kName_email},
    .position_count = 2,
    .positions = {{kEmailSetterLines.first, 27, 30}, {kEmailSetterLines.store, 8, 28}},
};

constexpr ParameterTable kEmailSetterParameters = parameter_table({
    .message_name = "email",
    .trace_name = kEmailTrace,
    .first_line = kEmailSetterLines.first,
    .required_count = 2,
    .total_count = 2,
    .parameter_names = {&state.names[kName_self], &state.names[kName_email], nullptr},
    .rules = {Rule::none, Rule::exact_str},
    .defaults = {Default::required, Default::required},
});

PyObject* email_setter_body(PyObject* self, PyObject* email) {
    if (write_slot_attribute(self, kSlot_email, email) < 0) {
        return fail_at(kEmailSetterParameters, kEmailSetterLines.store);
    }
    Py_RETURN_NONE;
}

PyObject* email_setter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kEmailSetterParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    return email_setter_body(slots.values[0], slots.values[1]);
}

// --- EmailAddress.validate ------------------------------------------------------------

struct ValidateLines {
    int first;      // binding; at start-up, the function object, the staticmethod and the store
    int decorator;  // at start-up, the factory call and the decoration
    int email_parameter;
    int timeout_parameter;  // also its int conversion
    int return_annotation;
    int call_validator;   // res = validate_email(...)
    int test_result;      // isinstance(res, ValidatedEmail)
    int raise_not_valid;  // raise EmailNotValidError(...)
    int reason;           // the message from the caught exception
    int return_pair;      // return status, message
};
constexpr ValidateLines kValidateLines = {
    .first = 45,
    .decorator = 46,
    .email_parameter = 48,
    .timeout_parameter = 49,
    .return_annotation = 50,
    .call_validator = 65,
    .test_result = 71,
    .raise_not_valid = 72,
    .reason = 79,
    .return_pair = 81,
};

constexpr CodeLayout kValidateCode = {
    .name = kName_validate,
    .first_line = kValidateLines.first,
    .argument_count = 2,
    .variable_count = 6,
    .variables = {kName_email, kName_timeout, kName_res, kName_status, kName_message, kName_exc},
    .position_count = 8,
    .positions = {{kValidateLines.email_parameter, 15, 18},
                  {kValidateLines.timeout_parameter, 17, 20},
                  {kValidateLines.return_annotation, 9, 25},
                  {kValidateLines.call_validator, 12, 83},
                  {kValidateLines.test_result, 12, 47},
                  {kValidateLines.raise_not_valid, 16, 62},
                  {kValidateLines.reason, 12, 45},
                  {kValidateLines.return_pair, 8, 30}},
};

constexpr ParameterTable kValidateParameters = parameter_table({
    .message_name = "validate",
    .trace_name = "tolvane.email_address.EmailAddress.validate",
    .first_line = kValidateLines.first,
    .int_parameter_line = kValidateLines.timeout_parameter,
    .required_count = 1,
    .total_count = 2,
    .parameter_names = {&state.names[kName_email], &state.names[kName_timeout], nullptr},
    .rules = {Rule::exact_str, Rule::integer},
    .defaults = {Default::required, Default::int_2},
});

// The two items of validate's result.
constexpr Py_ssize_t kResultPairLength = 2;

// Adds validate's trace entry at `line` to the pending exception; returns -1.
int fail_validate_at(int line) {
    add_failure_trace(kValidateParameters.trace_name, line, kSourcePath);
    return -1;
}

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

// Asks email_validator about the address.  Returns 1 when it accepted the address, or -1
// with an exception set and the trace entry of the step that raised added.
int consult_validator(PyObject* email, PyObject* timeout) {
    Ref validate_email(lookup_global(name(kName_validate_email)));
    if (!validate_email) return fail_validate_at(kValidateLines.call_validator);
    PyObject* call_args[] = {nullptr, email, Py_True, timeout};
    Ref result(PyObject_Vectorcall(validate_email.get(), call_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   state.kwnames_deliverability_timeout));
    if (!result) return fail_validate_at(kValidateLines.call_validator);

    Ref validated_class(lookup_global(name(kName_ValidatedEmail)));
    if (!validated_class) return fail_validate_at(kValidateLines.test_result);
    int validated = PyObject_IsInstance(result.get(), validated_class.get());
    if (validated < 0) return fail_validate_at(kValidateLines.test_result);
    if (validated) return 1;

    Ref error_class(lookup_global(name(kName_EmailNotValidError)));
    if (!error_class) return fail_validate_at(kValidateLines.raise_not_valid);
    PyObject* error_args[] = {nullptr, name(kName_email_not_valid)};
    Ref error(call_outside(error_class.get(), error_args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET));
    if (error) raise_object(error.get());
    return fail_validate_at(kValidateLines.raise_not_valid);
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

// f"{caught}": when the exception's type inherits object.__format__ (found through its
// MRO, under the plain metaclass), which formats with an empty format string as str() does, str()
// directly; otherwise the format operation.
PyObject* format_caught(PyObject* caught) {
    PyTypeObject* type = Py_TYPE(caught);
    if (Py_IS_TYPE(type, &PyType_Type) && _PyType_Lookup(type, name(kName_format_attr)) == state.object_format) {
        return PyObject_Str(caught);
    }
    return PyObject_Format(caught, name(kName_empty));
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
    Ref text(format_caught(caught.get()));
    if (text) reason = strip_trailing_dots(text.get());
    thread->exc_info = handler_level.previous_item;
    Py_XDECREF(handler_level.exc_value);
    return reason;
}

PyObject* validate_body(PyObject* email, PyObject* timeout) {
    PyObject* status = Py_True;
    Ref message;
    if (consult_validator(email, timeout) > 0) {
        message = Ref::new_reference_to(name(kName_Valid));
    } else {
        // Exceptions that derive from BaseException only pass through.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        message = Ref(reason_of_caught_exception());
        if (!message) return fail_at(kValidateParameters, kValidateLines.reason);
        status = Py_False;
    }
    PyObject* pair = PyTuple_New(kResultPairLength);
    if (!pair) return fail_at(kValidateParameters, kValidateLines.return_pair);
    PyTuple_SET_ITEM(pair, 0, Py_NewRef(status));
    PyTuple_SET_ITEM(pair, 1, message.release());
    return pair;
}

PyObject* validate_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kValidateParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    return validate_body(slots.values[0], slots.values[1]);
}

// --- EmailAddress.timeout -------------------------------------------------------------

constexpr const char kTimeoutTrace[] = "tolvane.email_address.EmailAddress.timeout";

struct TimeoutGetterLines {
    int first;  // binding; at start-up, the property
    int read;   // return self.__timeout
};
constexpr TimeoutGetterLines kTimeoutGetterLines = {
    .first = 84,
    .read = 86,
};

constexpr CodeLayout kTimeoutGetterCode = {
    .name = kName_timeout,
    .first_line = kTimeoutGetterLines.first,
    .argument_count = 1,
    .variable_count = 1,
    .variables = {kName_self},
    .position_count = 1,
    .positions = {{kTimeoutGetterLines.read, 8, 29}},
};

constexpr ParameterTable kTimeoutGetterParameters = parameter_table({
    .message_name = "timeout",
    .trace_name = kTimeoutTrace,
    .first_line = kTimeoutGetterLines.first,
    .required_count = 1,
    .total_count = 1,
    .parameter_names = {&state.names[kName_self], nullptr},
    .rules = {Rule::none},
    .defaults = {Default::required},
});

PyObject* timeout_getter_body(PyObject* self) {
    PyObject* value = read_slot_attribute(self, kSlot_timeout);
    if (!value) return fail_at(kTimeoutGetterParameters, kTimeoutGetterLines.read);
    return value;
}

PyObject* timeout_getter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kTimeoutGetterParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    return timeout_getter_body(slots.values[0]);
}

struct TimeoutSetterLines {
    int first;            // binding; at start-up, the property setter
    int value_parameter;  // also its int conversion
    int store;            // self.__timeout = value
};
constexpr TimeoutSetterLines kTimeoutSetterLines = {
    .first = 88,
    .value_parameter = 89,
    .store = 94,
};

constexpr CodeLayout kTimeoutSetterCode = {
    .name = kName_timeout,
    .first_line = kTimeoutSetterLines.first,
    .argument_count = 2,
    .variable_count = 2,
    .variables = {kName_self, kName_value},
    .position_count = 2,
    .positions = {{kTimeoutSetterLines.value_parameter, 19, 22}, {kTimeoutSetterLines.store, 8, 30}},
};

constexpr ParameterTable kTimeoutSetterParameters = parameter_table({
    .message_name = "timeout",
    .trace_name = kTimeoutTrace,
    .first_line = kTimeoutSetterLines.first,
    .int_parameter_line = kTimeoutSetterLines.value_parameter,
    .required_count = 2,
    .total_count = 2,
    .parameter_names = {&state.names[kName_self], &state.names[kName_value], nullptr},
    .rules = {Rule::none, Rule::integer},
    .defaults = {Default::required, Default::required},
});

PyObject* timeout_setter_body(PyObject* self, PyObject* value) {
    if (write_slot_attribute(self, kSlot_timeout, value) < 0) {
        return fail_at(kTimeoutSetterParameters, kTimeoutSetterLines.store);
    }
    Py_RETURN_NONE;
}

PyObject* timeout_setter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kTimeoutSetterParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    return timeout_setter_body(slots.values[0], slots.values[1]);
}

// --- EmailAddress.is_valid ------------------------------------------------------------

struct IsValidLines {
    int first;          // binding; the def with its return annotation; at start-up, the property
    int call_validate;  // status, message = EmailAddress.validate(...)
};
constexpr IsValidLines kIsValidLines = {
    .first = 98,
    .call_validate = 100,
};

constexpr CodeLayout kIsValidCode = {
    .name = kName_is_valid,
    .first_line = kIsValidLines.first,
    .argument_count = 1,
    .variable_count = 3,
    .variables = {kName_self, kName_status, kName_message},
    .position_count = 2,
    .positions = {{kIsValidLines.first, 26, 30}, {kIsValidLines.call_validate, 8, 91}},
};

constexpr ParameterTable kIsValidParameters = parameter_table({
    .message_name = "is_valid",
    .trace_name = "tolvane.email_address.EmailAddress.is_valid",
    .first_line = kIsValidLines.first,
    .required_count = 1,
    .total_count = 1,
    .parameter_names = {&state.names[kName_self], nullptr},
    .rules = {Rule::none},
    .defaults = {Default::required},
});

PyObject* raise_unpack_length_error(Py_ssize_t obtained) {
    if (obtained > kResultPairLength) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", kResultPairLength);
    } else {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", obtained, obtained == 1 ? "" : "s");
    }
    return nullptr;
}

// Unpacks exactly two values from `result` and returns the first.
PyObject* first_of_two(PyObject* result) {
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        Py_ssize_t length = PySequence_Fast_GET_SIZE(result);
        if (length != kResultPairLength) return raise_unpack_length_error(length);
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
    if (third) return raise_unpack_length_error(kResultPairLength + 1);
    if (PyErr_Occurred()) return nullptr;
    return first.release();
}

PyObject* is_valid_body(PyObject* self) {
    Ref email_address_class(lookup_global(name(kName_EmailAddress)));
    if (!email_address_class) return fail_at(kIsValidParameters, kIsValidLines.call_validate);
    Ref validate(PyObject_GetAttr(email_address_class.get(), name(kName_validate)));
    if (!validate) return fail_at(kIsValidParameters, kIsValidLines.call_validate);
    Ref email(read_slot_attribute(self, kSlot_email));
    if (!email) return fail_at(kIsValidParameters, kIsValidLines.call_validate);
    Ref timeout(read_slot_attribute(self, kSlot_timeout));
    if (!timeout) return fail_at(kIsValidParameters, kIsValidLines.call_validate);
    PyObject* call_args[] = {nullptr, email.get(), timeout.get()};
    Ref result(PyObject_Vectorcall(validate.get(), call_args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   state.kwnames_email_timeout));
    if (!result) return fail_at(kIsValidParameters, kIsValidLines.call_validate);
    PyObject* status = first_of_two(result.get());
    if (!status) return fail_at(kIsValidParameters, kIsValidLines.call_validate);
    return status;
}

PyObject* is_valid_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArgumentSlots slots;
    if (bind_arguments(kIsValidParameters, args, nargs, kwnames, slots) < 0) return nullptr;
    return is_valid_body(slots.values[0]);
}

// --- method table ---------------------------------------------------------------------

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

// Indexed by Method.
PyMethodDef method_entries[kMethodCount] = {
    {"__init__", as_c_function(init_entry), kFastCallWithKeywords, nullptr},
    {"email", as_c_function(email_getter_entry), kFastCallWithKeywords, nullptr},
    {"email", as_c_function(email_setter_entry), kFastCallWithKeywords, nullptr},
    {"validate", as_c_function(validate_entry), kFastCallWithKeywords, kValidateDoc},
    {"timeout", as_c_function(timeout_getter_entry), kFastCallWithKeywords, nullptr},
    {"timeout", as_c_function(timeout_setter_entry), kFastCallWithKeywords, nullptr},
    {"is_valid", as_c_function(is_valid_entry), kFastCallWithKeywords, nullptr},
};

// Indexed by Method.
constexpr const CodeLayout* kCodeLayouts[kMethodCount] = {
    &kInitCode,          &kEmailGetterCode,   &kEmailSetterCode, &kValidateCode,
    &kTimeoutGetterCode, &kTimeoutSetterCode, &kIsValidCode,
};

// --- class assembly -------------------------------------------------------------------

// Parameter names to annotation strs, in order.
using Annotations = std::initializer_list<std::pair<Name, Name>>;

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

PyObject* make_annotations(Annotations items) {
    Ref annotations(PyDict_New());
    if (!annotations) return nullptr;
    for (const auto& [key, value] : items) {
        if (PyDict_SetItem(annotations.get(), name(key), name(value)) < 0) return nullptr;
    }
    return annotations.release();
}

// The function object of `which`, with its annotations attached when it has any.
PyObject* make_function(Method which, Name qualname, Annotations annotations) {
    Ref function(new_native_function(&method_entries[which], name(qualname), state.code_objects[which]));
    if (!function) return nullptr;
    if (annotations.size() > 0) {
        Ref annotation_dict(make_annotations(annotations));
        if (!annotation_dict) return nullptr;
        set_native_function_annotations(function.get(), annotation_dict.get());
    }
    return function.release();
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

// The steps below add no trace entry: their callers add it at the line of the member.

// Stores property(getter) under `key`.
int add_property(PyObject* class_namespace, Name key, Method getter, Name qualname, Annotations annotations) {
    Ref function(make_function(getter, qualname, annotations));
    if (!function) return -1;
    Ref property(call_one(state.property, function.get()));
    if (!property) return -1;
    return PyDict_SetItem(class_namespace, name(key), property.get());
}

// Replaces the property under `key` by the one its `setter` returns for the setter function.
int add_property_setter(PyObject* class_namespace, Name key, Method setter_method, Name qualname,
                        Annotations annotations) {
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(class_namespace, name(key), &found) <= 0) {
        PyErr_Clear();
        found = lookup_global(name(key));
        if (!found) return -1;
    }
    Ref getter_property(found);
    Ref setter(PyObject_GetAttr(getter_property.get(), name(kName_setter)));
    if (!setter) return -1;
    Ref function(make_function(setter_method, qualname, annotations));
    if (!function) return -1;
    Ref property(call_one(setter.get(), function.get()));
    if (!property) return -1;
    return PyDict_SetItem(class_namespace, name(key), property.get());
}

int add_constructor(PyObject* class_namespace) {
    Ref decorator(make_decorator());
    if (!decorator) return -1;
    Ref function(make_function(kMethod_init, kName_EmailAddress___init__,
                               {{kName_email, kName_type_str}, {kName_timeout, kName_type_int}}));
    if (!function) return -1;
    set_native_function_defaults(function.get(), state.init_defaults);
    Ref decorated(decorate(decorator.get(), function.get()));
    if (!decorated) return -1;
    return PyDict_SetItem(class_namespace, name(kName_init), decorated.get());
}

// The steps of validate lie on two lines: it adds its own trace entries.
int add_validate(PyObject* class_namespace) {
    Ref decorator(make_decorator());
    if (!decorator) return fail_startup_at(kValidateLines.decorator);
    Ref function(make_function(
        kMethod_validate, kName_EmailAddress_validate,
        {{kName_email, kName_type_str}, {kName_timeout, kName_type_int}, {kName_return, kName_type_result}}));
    if (!function) return fail_startup_at(kValidateLines.first);
    set_native_function_defaults(function.get(), state.validate_defaults);
    Ref static_method(call_one(state.staticmethod, function.get()));
    if (!static_method) return fail_startup_at(kValidateLines.first);
    Ref decorated(decorate(decorator.get(), static_method.get()));
    if (!decorated) return fail_startup_at(kValidateLines.decorator);
    if (PyDict_SetItem(class_namespace, name(kName_validate), decorated.get()) < 0) {
        return fail_startup_at(kValidateLines.first);
    }
    return 0;
}

int fill_class_namespace(PyObject* class_namespace) {
    if (PyDict_SetItem(class_namespace, name(kName_module_attr), name(kName_module_name)) < 0 ||
        PyDict_SetItem(class_namespace, name(kName_qualname_attr), name(kName_EmailAddress)) < 0) {
        return fail_startup_at(kClassLines.class_statement);
    }
    if (PyDict_SetItem(class_namespace, name(kName_slots_attr), state.slot_names) < 0) {
        return fail_startup_at(kClassLines.slots);
    }
    if (add_constructor(class_namespace) < 0) return fail_startup_at(kInitLines.first);
    if (add_property(class_namespace, kName_email, kMethod_email_getter, kName_EmailAddress_email,
                     {{kName_return, kName_type_str}}) < 0) {
        return fail_startup_at(kEmailGetterLines.first);
    }
    if (add_property_setter(class_namespace, kName_email, kMethod_email_setter, kName_EmailAddress_email,
                            {{kName_email, kName_type_str}}) < 0) {
        return fail_startup_at(kEmailSetterLines.first);
    }
    if (add_validate(class_namespace) < 0) return -1;
    if (add_property(class_namespace, kName_timeout, kMethod_timeout_getter, kName_EmailAddress_timeout, {}) < 0) {
        return fail_startup_at(kTimeoutGetterLines.first);
    }
    if (add_property_setter(class_namespace, kName_timeout, kMethod_timeout_setter, kName_EmailAddress_timeout,
                            {{kName_value, kName_type_int}}) < 0) {
        return fail_startup_at(kTimeoutSetterLines.first);
    }
    if (add_property(class_namespace, kName_is_valid, kMethod_is_valid, kName_EmailAddress_is_valid,
                     {{kName_return, kName_type_bool}}) < 0) {
        return fail_startup_at(kIsValidLines.first);
    }
    return 0;
}

}  // namespace

int create_method_code_objects() { return create_code_objects(kCodeLayouts, state.code_objects); }

int assemble_email_address_class() {
    Py_XSETREF(state.object_format, _PyType_LookupRef(&PyBaseObject_Type, name(kName_format_attr)));
    Ref class_namespace(PyDict_New());
    if (!class_namespace) return fail_startup_at(kClassLines.class_statement);
    if (fill_class_namespace(class_namespace.get()) < 0) return -1;
    Ref no_bases(PyTuple_New(0));
    if (!no_bases) return fail_startup_at(kClassLines.class_statement);
    PyObject* type_args[] = {nullptr, name(kName_EmailAddress), no_bases.get(), class_namespace.get()};
    Ref email_address_class(
        call_outside(reinterpret_cast<PyObject*>(&PyType_Type), type_args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET));
    if (!email_address_class) return fail_startup_at(kClassLines.class_statement);
    if (install_class_fast_paths(reinterpret_cast<PyTypeObject*>(email_address_class.get())) < 0 ||
        PyDict_SetItem(state.namespace_dict, name(kName_EmailAddress), email_address_class.get()) < 0) {
        return fail_startup_at(kClassLines.class_statement);
    }
    return 0;
}

}  // namespace tolvane
