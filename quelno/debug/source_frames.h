#pragma once
// What one code address is in the source, read from the module's DWARF with
// libdw: the function it belongs to and, when the compiler inlined calls there,
// each inlined function down to the innermost, each at its own line. Shared by
// the symbolizer process and the offline tools, so that both name a frame alike.
// Uses the heap: never call it in a crashed process.

#include <elfutils/libdwfl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quelno::debug {

struct source_frame {
    std::string function;  // demangled; empty when unknown
    std::string file;      // empty when there is no line information
    int line = 0;
    std::uint64_t line_address = 0;  // where the line table's row for address starts
    bool inlined = false;            // inlined into the frame before it
};

// Outermost first; the function containing address comes first, its line being
// the call of the first inlined function (or address's own line when nothing is
// inlined). Empty when the module names nothing at address.
std::vector<source_frame> source_frames_at(Dwfl_Module* module, Dwarf_Addr address);

// The module's GNU build id in lower-case hex; empty when it has none.
std::string module_build_id(Dwfl_Module* module);

}  // namespace quelno::debug
