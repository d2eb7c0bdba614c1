// Failure trace entries (traceback entries that point into the module's source lines)
// and notes on failures.
#include "email_address.h"

#include <frameobject.h>

#include <cstring>

namespace tolvane {
namespace {

// Process-wide cache of the code objects of trace entries, sorted by line.  It lives
// until the process ends.
struct TraceCodeEntry {
    PyObject* code;
    int line;
    const char* function_name;
};

constexpr int kTraceCacheGrowth = 64;

struct TraceCodeCache {
    TraceCodeEntry* entries = nullptr;
    int count = 0;
    int capacity = 0;
};

TraceCodeCache trace_cache;

// Index of the first entry whose line is not below `line`.
int lower_bound(int line) {
    int low = 0;
    int high = trace_cache.count;
    while (low < high) {
        int middle = low + (high - low) / 2;
        if (trace_cache.entries[middle].line < line) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Index of the entry for (line, function name), or -1; *insert_at is where it belongs.
int find_entry(int line, const char* function_name, int* insert_at) {
    int index = lower_bound(line);
    *insert_at = index;
    for (; index < trace_cache.count && trace_cache.entries[index].line == line; ++index) {
        if (std::strcmp(trace_cache.entries[index].function_name, function_name) == 0) return index;
    }
    return -1;
}

// Caches `code` (a new reference is taken).  A cache that cannot grow is left as it is.
void cache_code(PyObject* code, int line, const char* function_name) {
    int insert_at = 0;
    int existing = find_entry(line, function_name, &insert_at);
    if (existing >= 0) {
        Py_SETREF(trace_cache.entries[existing].code, Py_NewRef(code));
        return;
    }
    if (trace_cache.count == trace_cache.capacity) {
        int new_capacity = trace_cache.capacity + kTraceCacheGrowth;
        void* grown = PyMem_Realloc(trace_cache.entries, sizeof(TraceCodeEntry) * static_cast<size_t>(new_capacity));
        if (!grown) return;
        trace_cache.entries = static_cast<TraceCodeEntry*>(grown);
        trace_cache.capacity = new_capacity;
    }
    std::memmove(&trace_cache.entries[insert_at + 1], &trace_cache.entries[insert_at],
                 sizeof(TraceCodeEntry) * static_cast<size_t>(trace_cache.count - insert_at));
    trace_cache.entries[insert_at] = TraceCodeEntry{Py_NewRef(code), line, function_name};
    ++trace_cache.count;
}

// The code object for a trace entry, or null with the creation error set.
PyObject* trace_code(const char* function_name, int line, const char* file_name) {
    int insert_at = 0;
    int cached = find_entry(line, function_name, &insert_at);
    if (cached >= 0) return Py_NewRef(trace_cache.entries[cached].code);
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name, function_name, line));
    if (code) cache_code(code, line, function_name);
    return code;
}

}  // namespace

void forget_trace_cache() { trace_cache = TraceCodeCache(); }

void add_failure_trace(const char* function_name, int line, const char* file_name) {
    // The traced exception is kept aside until the frame exists: making the code object
    // and the frame runs outside code (the file system codec; the comparisons of namespace
    // keys while __builtins__ and __name__ are looked up), which must neither see it nor
    // be able to clear or replace it.
    PyObject* traced = PyErr_GetRaisedException();
    Ref code(trace_code(function_name, line, file_name));
    // The empty code object's first instruction lies on its first line, so the frame
    // reports `line` as its current line.
    Ref frame(
        code ? reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                                                       state.namespace_dict, nullptr))
             : nullptr);
    if (!frame) {
        // No entry; the creation error propagates in place of the traced exception.
        Py_DECREF(traced);
        return;
    }
    PyErr_SetRaisedException(traced);
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

void add_failure_note(PyObject* note) {
    // add_note is looked up on the exception, whose class may replace it: the exception is
    // kept aside meanwhile.
    PyObject* failure = PyErr_GetRaisedException();
    PyObject* call_args[] = {failure, note};
    PyObject* result =
        PyObject_VectorcallMethod(name(kName_add_note), call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (result) {
        Py_DECREF(result);
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(failure);
}

}  // namespace tolvane
