// The code objects of the functions of EmailAddress: the location-table encoder and the
// construction from a layout.
#include "code_object.h"

#include <opcode.h>

#include <algorithm>

namespace tolvane {
namespace {

// Location-table entries in the interpreter's format (Objects/locations.md).  The first
// byte of an entry has the start bit set, the form's code above kCodeShift and the entry's
// length in code units minus one below it (always 0 here: one unit per entry).
constexpr int kEntryStartBit = 0x80;
constexpr int kCodeShift = 3;
// Codes below kShortFormCount: no line change; the code is the start column's group.
constexpr int kShortFormCount = 10;
constexpr int kShortColumnGroup = 8;
constexpr int kShortColumnShift = 4;
constexpr int kShortWidthLimit = 16;
// Codes from kOneLineForm: the line delta (below kOneLineDeltaLimit) is added to the code;
// both columns follow in a byte each, below the start bit.
constexpr int kOneLineForm = 10;
constexpr int kOneLineDeltaLimit = 3;
constexpr int kColumnByteLimit = 128;
// Any line delta and columns, as variable-length numbers; columns count from 1.
constexpr int kLongForm = 14;
constexpr unsigned int kVarintChunkBits = 6;
constexpr unsigned int kVarintChunkMask = (1u << kVarintChunkBits) - 1;
constexpr unsigned int kVarintContinuation = 1u << kVarintChunkBits;

// More than the longest entry of the layouts' lines and columns takes.
constexpr int kMaxEntryBytes = 16;
// The entry of the first code unit, which lies on the first line.
constexpr int kFirstUnitStartColumn = 8;
constexpr int kFirstUnitEndColumn = 9;
// The code's length: two bytes a code unit, twice the location table's length plus one
// more unit, rounded down to whole pairs of units.
constexpr Py_ssize_t kCodeUnitBytes = 2;
constexpr Py_ssize_t kCodeAlignment = 4;
// The code raises AssertionError if it is ever run (a function made from the code object
// is called), as the interpreter's own empty code objects do; the units after the raise
// are never reached.  Each unit is an opcode and its argument.  The first location entry
// alone makes the code four units long, room for the raise.
constexpr unsigned char kRaisingCode[] = {RESUME, 0, LOAD_ASSERTION_ERROR, 0, RAISE_VARARGS, 1};
constexpr unsigned char kUnreachedUnit[] = {NOP, 0};
// The one value on the stack: the exception raised.
constexpr int kRaisingStackSize = 1;

struct LineTableWriter {
    unsigned char bytes[kMaxEntryBytes * (kMaxPositions + 1)];
    int length = 0;

    void put(unsigned int byte) { bytes[length++] = static_cast<unsigned char>(byte); }
    void put_varint(unsigned int value) {
        while (value >= kVarintContinuation) {
            put((value & kVarintChunkMask) | kVarintContinuation);
            value >>= kVarintChunkBits;
        }
        put(value);
    }
    void put_signed_varint(int value) {
        put_varint(value < 0 ? (static_cast<unsigned int>(-value) << 1) | 1 : static_cast<unsigned int>(value) << 1);
    }
    void put_entry_start(int code) { put(static_cast<unsigned int>(kEntryStartBit | (code << kCodeShift))); }
    // One entry covering one code unit.
    void put_entry(int line_delta, int start_column, int end_column) {
        int width = end_column - start_column;
        if (line_delta == 0 && start_column < kShortColumnGroup * kShortFormCount && width >= 0 &&
            width < kShortWidthLimit) {
            put_entry_start(start_column / kShortColumnGroup);
            put(static_cast<unsigned int>(((start_column % kShortColumnGroup) << kShortColumnShift) | width));
        } else if (line_delta >= 0 && line_delta < kOneLineDeltaLimit && start_column < kColumnByteLimit &&
                   end_column < kColumnByteLimit) {
            put_entry_start(kOneLineForm + line_delta);
            put(static_cast<unsigned int>(start_column));
            put(static_cast<unsigned int>(end_column));
        } else {
            put_entry_start(kLongForm);
            put_signed_varint(line_delta);
            put_varint(0);  // the end line's delta from the start line
            put_varint(static_cast<unsigned int>(start_column + 1));
            put_varint(static_cast<unsigned int>(end_column + 1));
        }
    }
};

PyObject* new_code_object(const CodeLayout& layout, PyObject* variables) {
    LineTableWriter table;
    table.put_entry(0, kFirstUnitStartColumn, kFirstUnitEndColumn);
    int line = layout.first_line;
    for (int index = 0; index < layout.position_count; ++index) {
        const SourcePosition& position = layout.positions[index];
        table.put_entry(position.line - line, position.start_column, position.end_column);
        line = position.line;
    }
    Ref line_table(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(table.bytes), table.length));
    if (!line_table) return nullptr;
    Py_ssize_t code_length = (kCodeUnitBytes * table.length + kCodeAlignment) / kCodeAlignment * kCodeAlignment;
    Ref code(PyBytes_FromStringAndSize(nullptr, code_length));
    if (!code) return nullptr;
    char* units = PyBytes_AS_STRING(code.get());
    std::copy_n(kRaisingCode, sizeof kRaisingCode, units);
    for (Py_ssize_t offset = sizeof kRaisingCode; offset < code_length; offset += kCodeUnitBytes) {
        std::copy_n(kUnreachedUnit, kCodeUnitBytes, units + offset);
    }
    Ref empty_tuple(PyTuple_New(0));
    if (!empty_tuple) return nullptr;
    Ref empty_bytes(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty_bytes) return nullptr;
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        layout.argument_count, /*posonlyargcount=*/0, /*kwonlyargcount=*/0, layout.variable_count, kRaisingStackSize,
        CO_OPTIMIZED | CO_NEWLOCALS, code.get(), /*consts=*/empty_tuple.get(),
        /*names=*/empty_tuple.get(), variables, /*freevars=*/empty_tuple.get(), /*cellvars=*/empty_tuple.get(),
        name(kName_source_path), name(layout.name), /*qualname=*/name(layout.name), layout.first_line, line_table.get(),
        /*exceptiontable=*/empty_bytes.get()));
}

bool same_variables(const CodeLayout& first, const CodeLayout& second) {
    if (first.variable_count != second.variable_count) return false;
    for (int index = 0; index < first.variable_count; ++index) {
        if (first.variables[index] != second.variables[index]) return false;
    }
    return true;
}

// A new tuple of the layout's variable names.
PyObject* new_variables_tuple(const CodeLayout& layout) {
    PyObject* variables = PyTuple_New(layout.variable_count);
    if (!variables) return nullptr;
    for (int index = 0; index < layout.variable_count; ++index) {
        PyTuple_SET_ITEM(variables, index, Py_NewRef(name(layout.variables[index])));
    }
    return variables;
}

}  // namespace

int create_code_objects(const CodeLayout* const (&layouts)[kMethodCount], PyObject* (&code_objects)[kMethodCount]) {
    Ref variable_tuples[kMethodCount];
    for (int which = 0; which < kMethodCount; ++which) {
        const CodeLayout& layout = *layouts[which];
        for (int earlier = 0; earlier < which && !variable_tuples[which]; ++earlier) {
            if (same_variables(*layouts[earlier], layout)) {
                variable_tuples[which] = Ref::new_reference_to(variable_tuples[earlier].get());
            }
        }
        if (!variable_tuples[which]) {
            variable_tuples[which] = Ref(new_variables_tuple(layout));
            if (!variable_tuples[which]) return -1;
        }
        PyObject* code = new_code_object(layout, variable_tuples[which].get());
        if (!code) return -1;
        Py_XSETREF(code_objects[which], code);
    }
    return 0;
}

}  // namespace tolvane
