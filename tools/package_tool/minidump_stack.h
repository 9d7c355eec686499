#pragma once
// The threads of a minidump, unwound with the modules' call-frame information
// and named from the unstripped binaries: what a debugger shows of the dump,
// as text.

#include <iosfwd>

#include "minidump_reader.h"
#include "symbol_files.h"

namespace bpk {

// Writes every thread, the crashed one first, its frames outermost first with
// inlined frames. A module is read from the symbol folders by its build id,
// else from the path the dump recorded when the build id there still matches.
void print_minidump_stacks(const minidump& dump, symbol_store& symbols, std::ostream& out);

}  // namespace bpk
