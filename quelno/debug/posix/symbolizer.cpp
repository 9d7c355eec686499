// Symbolizer mode: a fresh process, started by a crashed (or exiting) one, that
// resolves the frame addresses of that process with libdw. It has a heap of its
// own, so the crashed process's heap damage cannot reach it.

#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quelno/debug/call_stack.h"
#include "quelno/debug/source_frames.h"
#include "quelno/platform/fd_io.h"

namespace quelno::debug {

namespace {

// Owns one libdwfl session over the live process pid's modules. m_dwfl stays null when the session
// cannot be set up, and describe then prints bare addresses.
class symbol_source {
public:
    explicit symbol_source(pid_t pid) {
        m_callbacks.find_elf = dwfl_linux_proc_find_elf;
        m_callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
        // dwfl_standard_find_debuginfo reads the search path through this pointer, so it is a
        // member that lives as long as the session.
        m_callbacks.debuginfo_path = &m_debuginfo_path;
        m_dwfl = dwfl_begin(&m_callbacks);
        if (m_dwfl == nullptr)
            return;
        // Both the module report and its end must succeed; otherwise the session is ended and left
        // null.
        if (dwfl_linux_proc_report(m_dwfl, pid) != 0 || dwfl_report_end(m_dwfl, nullptr, nullptr) != 0) {
            dwfl_end(m_dwfl);
            m_dwfl = nullptr;
        }
    }
    ~symbol_source() {
        if (m_dwfl != nullptr)
            dwfl_end(m_dwfl);
    }
    symbol_source(const symbol_source&) = delete;
    symbol_source& operator=(const symbol_source&) = delete;

    // Writes the stack lines of one frame: one per function, inlined ones included.
    void describe(std::uint64_t address, bool exact, std::FILE* out) {
        frame_symbol frame;
        frame.address = address;
        // lookup, not address, finds the module, the offset and the source lines; frame.address
        // keeps the captured value.
        const Dwarf_Addr lookup = symbol_lookup_address(address, exact);
        Dwfl_Module* module = m_dwfl != nullptr ? dwfl_addrmodule(m_dwfl, lookup) : nullptr;
        if (module == nullptr) {
            print(frame, out);
            return;
        }
        Dwarf_Addr start = 0;
        const char* path = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (path != nullptr) {
            const char* slash = std::strrchr(path, '/');
            frame.module = slash != nullptr ? slash + 1 : path;
        }
        // Starts at the module's start address, and dwfl_module_getelf writes the load bias into
        // it, so offset is relative to the ELF file's addresses.
        Dwarf_Addr bias = start;
        dwfl_module_getelf(module, &bias);
        const std::string build_id = module_build_id(module);
        frame.has_position = true;
        frame.build_id = build_id.empty() ? nullptr : build_id.c_str();
        frame.offset = lookup - bias;
        const std::vector<source_frame> frames = source_frames_at(module, lookup);
        // Without source frames, one line with the module, offset and build id is still printed.
        if (frames.empty())
            print(frame, out);
        for (const source_frame& source : frames) {
            frame.function = source.function.empty() ? nullptr : source.function.c_str();
            frame.file = source.file.empty() ? nullptr : source.file.c_str();
            // -1 marks a missing line. When a line is known, the printed address becomes the start
            // of its line-table row.
            frame.line = source.line > 0 ? source.line : -1;
            frame.address = source.line > 0 ? source.line_address : address;
            frame.inlined = source.inlined;
            print(frame, out);
        }
    }

private:
    static void print(const frame_symbol& frame, std::FILE* out) {
        char line[4096];
        format_stack_line(line, sizeof line, frame);
        std::fprintf(out, "%s\n", line);
    }

    Dwfl_Callbacks m_callbacks{};
    char* m_debuginfo_path = nullptr;
    Dwfl* m_dwfl = nullptr;
};

}  // namespace

// argv[2], argv[3] and argv[4] carry the pid and the input and output descriptors as decimal text.
// The input holds two 32-bit words (the frame count and a flag), then that many 64-bit addresses.
int run_symbolizer(int argc, char** argv) {
    if (argc < 5)
        return 1;
    const auto pid = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
    const int input = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    const int output = static_cast<int>(std::strtol(argv[4], nullptr, 10));
    std::uint32_t header[2] = {0, 0};
    // The count is checked against max_captured_frames before it sizes the read into the fixed
    // array.
    if (!platform::read_fully(input, header, sizeof header) || header[0] > max_captured_frames)
        return 1;
    std::uint64_t addresses[max_captured_frames];
    if (!platform::read_fully(input, addresses, header[0] * sizeof addresses[0]))
        return 1;

    symbol_source symbols(pid);
    std::FILE* out = ::fdopen(output, "w");
    if (out == nullptr)
        return 1;
    for (std::uint32_t i = 0; i < header[0]; ++i) {
        // exact is true only for the last frame, and only when the header's flag is set.
        symbols.describe(addresses[i], header[1] != 0 && i + 1 == header[0], out);
    }
    // fclose flushes the buffered lines and closes the output descriptor.
    std::fclose(out);
    return 0;
}

}  // namespace quelno::debug
