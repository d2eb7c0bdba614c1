// Code objects that describe the functions of EmailAddress to introspection, made from a
// layout: names, first line, arguments and the positions of annotations and statements in
// the module's source, encoded as a location table.
#pragma once

#include "email_address.h"

namespace tolvane {

// A position in the module's source: a line and the columns of the expression on it.
struct SourcePosition {
    int line;
    int start_column;
    int end_column;
};

inline constexpr int kMaxVariables = 6;
inline constexpr int kMaxPositions = 8;

// What introspection reads of a function.  Its code only raises, should it ever be run.
struct CodeLayout {
    Name name;
    int first_line;
    int argument_count;
    int variable_count;
    Name variables[kMaxVariables];
    int position_count;
    SourcePosition positions[kMaxPositions];  // in source order
};

// Makes the code object of each function's layout into code_objects, indexed by Method,
// replacing what is there; layouts with the same variables share one tuple of them.
int create_code_objects(const CodeLayout* const (&layouts)[kMethodCount], PyObject* (&code_objects)[kMethodCount]);

}  // namespace tolvane
