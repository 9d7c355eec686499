/*
 * Turns a code address in a libdwfl module into one source frame per function active there,
 * inlined calls included, listed outermost first. The DWARF scopes at the address give the chain
 * of inlined subroutines up to the containing function. The line table gives the innermost file
 * and line, each inlined call's DW_AT_call_file and DW_AT_call_line give the line in its caller,
 * and the symbol table names the outermost function. Names come from demangled linkage names, or
 * are composed from the enclosing scopes when a DIE has none. module_build_id gives a module's
 * build id as hex text.
 */
#include "quelno/debug/source_frames.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "quelno/debug/module_position.h"

namespace quelno::debug {

namespace {

// A name that does not demangle, such as a plain C name, is returned as given. The buffer
// __cxa_demangle allocates is freed through the unique_ptr.
std::string demangled(const char* name) {
    if (name == nullptr)
        return {};
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                       &std::free);
    return status == 0 && text != nullptr ? std::string(text.get()) : std::string(name);
}

std::optional<std::string> linkage_name(Dwarf_Die* die) {
    for (const int attribute : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
        Dwarf_Attribute value;
        // dwarf_attr_integrate also looks through the DIE's abstract origin or specification, so
        // an out-of-line or inlined instance finds the declaration's linkage name.
        if (dwarf_attr_integrate(die, attribute, &value) != nullptr)
            if (const char* name = dwarf_formstring(&value))
                return demangled(name);
    }
    return std::nullopt;
}

// A name for a function that has no linkage name (a lambda's call operator):
// the names of the scopes around its declaration, joined.
std::string qualified_name(Dwarf_Die* die, int depth = 0) {
    // depth bounds the recursion through enclosing functions; past 8 levels, the plain name is
    // used.
    if (depth > 8) {
        const char* name = dwarf_diename(die);
        return name != nullptr ? name : "?";
    }
    Dwarf_Die origin = *die;
    // Follows up to 8 abstract-origin or specification links to the declaration, whose scopes hold
    // the namespaces and classes.
    for (int hops = 0; hops < 8; ++hops) {
        Dwarf_Attribute reference;
        Dwarf_Die next;
        if ((dwarf_attr(&origin, DW_AT_abstract_origin, &reference) == nullptr &&
             dwarf_attr(&origin, DW_AT_specification, &reference) == nullptr) ||
            dwarf_formref_die(&reference, &next) == nullptr)
            break;
        origin = next;
    }
    const char* own = dwarf_diename(&origin);
    std::string name;
    Dwarf_Die* scopes = nullptr;
    // A negative count skips the loop below, and the result is the own name alone.
    const int count = dwarf_getscopes_die(&origin, &scopes);
    // scopes[0] is the declaration itself, then its parents outwards.
    for (int i = count - 1; i >= 1; --i) {
        const int tag = dwarf_tag(&scopes[i]);
        const char* part = dwarf_diename(&scopes[i]);
        // Outermost first. Take a lambda's operator() inside ns::f, whose linkage name demangles
        // to "ns::f()": the namespace gives "ns::", the subprogram replaces that with "ns::f()::",
        // and the unnamed class adds "{lambda}::". The result is "ns::f()::{lambda}::operator()".
        // Other tags, such as the compile unit, add nothing.
        if (tag == DW_TAG_namespace)
            name += part != nullptr ? part : "(anonymous namespace)";
        else if (tag == DW_TAG_class_type || tag == DW_TAG_structure_type || tag == DW_TAG_union_type)
            name += part != nullptr ? part : "{lambda}";  // the compiler names every other class
        else if (tag == DW_TAG_subprogram)
            // A function's own full name holds every scope outside it.
            name = linkage_name(&scopes[i]).value_or(qualified_name(&scopes[i], depth + 1) + "()");
        else
            continue;
        name += "::";
    }
    std::free(scopes);
    return name + (own != nullptr ? own : "?");
}

// A function DIE's name as the symbol table would give it: the mangled linkage
// name demangled (with the parameter list), else the plain name.
std::string function_name(Dwarf_Die* die) { return linkage_name(die).value_or(qualified_name(die)); }

// Where an inlined call was made: its call file and line.
void call_site(Dwarf_Die* unit, Dwarf_Die* inlined, source_frame& caller) {
    Dwarf_Attribute value;
    Dwarf_Word number = 0;
    // Without a usable call line, the caller keeps no position.
    if (dwarf_attr(inlined, DW_AT_call_line, &value) == nullptr || dwarf_formudata(&value, &number) != 0)
        return;
    caller.line = static_cast<int>(number);
    Dwarf_Files* files = nullptr;
    std::size_t count = 0;
    // The call file is an index into the unit's file table, used only when it is below the table's
    // size.
    if (dwarf_attr(inlined, DW_AT_call_file, &value) != nullptr && dwarf_formudata(&value, &number) == 0 &&
        dwarf_getsrcfiles(unit, &files, &count) == 0 && number < count)
        if (const char* file = dwarf_filesrc(files, number, nullptr, nullptr))
            caller.file = file;
    // A line with no file is dropped, so the frame reports neither.
    if (caller.file.empty())
        caller.line = 0;
}

// The scopes at address that are functions, innermost first, ending at the
// function the code belongs to.
std::vector<Dwarf_Die> function_scopes(Dwfl_Module* module, Dwarf_Addr address, Dwarf_Die& unit) {
    std::vector<Dwarf_Die> chain;
    Dwarf_Addr bias = 0;
    // Returns the compile unit's DIE and the bias; dwarf_getscopes wants the address in DWARF
    // terms, hence address - bias.
    Dwarf_Die* found = dwfl_module_addrdie(module, address, &bias);
    if (found == nullptr)
        return chain;
    unit = *found;
    Dwarf_Die* scopes = nullptr;
    const int count = dwarf_getscopes(&unit, address - bias, &scopes);
    // Scopes run from the innermost outwards. Lexical blocks are skipped, and the walk stops at
    // the first subprogram. unit stays set for call_site's file table.
    for (int i = 0; i < count; ++i) {
        const int tag = dwarf_tag(&scopes[i]);
        if (tag == DW_TAG_inlined_subroutine)
            chain.push_back(scopes[i]);
        if (tag == DW_TAG_subprogram) {
            chain.push_back(scopes[i]);
            break;
        }
    }
    std::free(scopes);
    return chain;
}

}  // namespace

std::vector<source_frame> source_frames_at(Dwfl_Module* module, Dwarf_Addr address) {
    source_frame innermost;
    if (Dwfl_Line* row = dwfl_module_getsrc(module, address)) {
        Dwarf_Addr line_address = 0;
        int line = 0;
        // line_address is the start of the line-table row that holds address.
        const char* file = dwfl_lineinfo(row, &line_address, &line, nullptr, nullptr, nullptr);
        if (file != nullptr && line > 0) {
            innermost.file = file;
            innermost.line = line;
            innermost.line_address = line_address;
        }
    }
    // The symbol table names the containing function as the lines always have.
    const std::string symbol = demangled(dwfl_module_addrname(module, address));

    Dwarf_Die unit{};
    std::vector<Dwarf_Die> chain = function_scopes(module, address, unit);
    std::vector<source_frame> frames;
    // With no DWARF scopes, one frame is built from the symbol table and the line table, or none
    // when both are empty.
    if (chain.empty()) {
        if (symbol.empty() && innermost.file.empty())
            return frames;
        innermost.function = symbol;
        frames.push_back(innermost);
        return frames;
    }
    // Walks the chain from its outermost end, so frames come out outermost first. For the chain [B
    // inlined, A], A gets B's call site and inlined false, and B gets the line-table file and line
    // and inlined true.
    for (std::size_t j = chain.size(); j-- > 0;) {
        source_frame frame;
        const bool outermost = j + 1 == chain.size();
        // The symbol table's name is preferred for the outermost function; inlined functions,
        // which it does not list, are named from DWARF.
        frame.function = outermost && !symbol.empty() ? symbol : function_name(&chain[j]);
        frame.inlined = !outermost;
        frame.line_address = innermost.line_address;
        if (j == 0) {
            frame.file = innermost.file;
            frame.line = innermost.line;
        } else {
            call_site(&unit, &chain[j - 1], frame);
        }
        frames.push_back(frame);
    }
    return frames;
}

std::string module_build_id(Dwfl_Module* module) {
    const unsigned char* bits = nullptr;
    GElf_Addr where = 0;
    const int length = dwfl_module_build_id(module, &bits, &where);
    // Empty when the module has no build id or it cannot be read.
    if (length <= 0)
        return {};
    char text[2 * max_build_id_bytes + 1];
    hex_text(bits, static_cast<std::size_t>(length), text, sizeof text);
    return text;
}

}  // namespace quelno::debug
