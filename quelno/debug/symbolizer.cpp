// Symbolizer mode: a fresh process, started by a crashed (or exiting) one, that
// resolves the frame addresses of that process with libdw. It has a heap of its
// own, so the crashed process's heap damage cannot reach it.

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quelno/debug/call_stack.h"
#include "quelno/platform/fd_io.h"

namespace quelno::debug {

namespace {

// Holds one libdwfl session over the modules of process pid, found through /proc. If dwfl_begin or
// the reporting fails, m_dwfl stays null and describe still writes a line, with "?" for every
// name.
class symbol_source {
public:
    explicit symbol_source(pid_t pid) {
        m_callbacks.find_elf = dwfl_linux_proc_find_elf;
        m_callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
        m_callbacks.debuginfo_path = &m_debuginfo_path;
        m_dwfl = dwfl_begin(&m_callbacks);
        if (m_dwfl == nullptr)
            return;
        // dwfl_report_end must finish reporting before any address lookup. A session whose
        // reporting failed is ended here, so m_dwfl is either null or usable.
        if (dwfl_linux_proc_report(m_dwfl, pid) != 0 || dwfl_report_end(m_dwfl, nullptr, nullptr) != 0) {
            dwfl_end(m_dwfl);
            m_dwfl = nullptr;
        }
    }
    ~symbol_source() {
        if (m_dwfl != nullptr)
            dwfl_end(m_dwfl);
    }
    // Copying is deleted because the destructor ends m_dwfl, and a copy would end the same session
    // twice.
    symbol_source(const symbol_source&) = delete;
    symbol_source& operator=(const symbol_source&) = delete;

    // Writes the stack line of one frame into line.
    void describe(std::uint64_t address, bool exact, char* line, std::size_t size) {
        frame_symbol frame;
        frame.address = address;
        // A return address points past its call, so stepping back one byte looks up the call's own
        // function and line. For example, return address 0x401005 is looked up at 0x401004. An
        // exact crash address, and 0, are used as they stand.
        const Dwarf_Addr lookup = exact || address == 0 ? address : address - 1;
        Dwfl_Module* module = m_dwfl != nullptr ? dwfl_addrmodule(m_dwfl, lookup) : nullptr;
        char* demangled = nullptr;
        if (module != nullptr) {
            const char* path = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (path != nullptr) {
                const char* slash = std::strrchr(path, '/');
                frame.module = slash != nullptr ? slash + 1 : path;
            }
            frame.function = dwfl_module_addrname(module, lookup);
            if (frame.function != nullptr) {
                int status = 0;
                // The demangled name is heap memory that frame.function may point into, so it is
                // freed only after format_stack_line has used it.
                demangled = abi::__cxa_demangle(frame.function, nullptr, nullptr, &status);
                if (status == 0 && demangled != nullptr)
                    frame.function = demangled;
            }
            if (Dwfl_Line* source = dwfl_module_getsrc(module, lookup)) {
                Dwarf_Addr line_address = 0;
                int line_number = 0;
                const char* file = dwfl_lineinfo(source, &line_address, &line_number, nullptr, nullptr, nullptr);
                if (file != nullptr && line_number > 0) {
                    frame.file = file;
                    frame.line = line_number;
                    // The shown address becomes the start of the line table's row, but only when
                    // both a file and a positive line were found.
                    frame.address = line_address;
                }
            }
        }
        format_stack_line(line, size, frame);
        std::free(demangled);
    }

private:
    Dwfl_Callbacks m_callbacks{};
    char* m_debuginfo_path = nullptr;
    Dwfl* m_dwfl = nullptr;
};

}  // namespace

// argv[2], argv[3] and argv[4] hold the pid, the input descriptor and the output descriptor. The
// input is two 32-bit words (a frame count, and a flag that marks the last frame as exact)
// followed by that many 64-bit addresses. A count above max_captured_frames, a short read, or a
// failed fdopen returns 1. Otherwise one line per address is written and 0 is returned.
int run_symbolizer(int argc, char** argv) {
    if (argc < 5)
        return 1;
    const auto pid = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
    const int input = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    const int output = static_cast<int>(std::strtol(argv[4], nullptr, 10));
    std::uint32_t header[2] = {0, 0};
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
        char line[4096];
        // Only the last address, and only when the flag is nonzero, is looked up without stepping
        // back a byte.
        symbols.describe(addresses[i], header[1] != 0 && i + 1 == header[0], line, sizeof line);
        std::fprintf(out, "%s\n", line);
    }
    std::fclose(out);
    return 0;
}

}  // namespace quelno::debug
