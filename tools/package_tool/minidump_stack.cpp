/*
 * Turns a parsed minidump into printed stack traces with elfutils' libdwfl. dump_modules reports
 * each module that has a build id to a Dwfl session at its recorded base. It then attaches the
 * dump as a process state through thread_callbacks, so that while unwinding with each module's
 * call-frame information, libdwfl asks the dump for thread ids, registers and memory words.
 * print_minidump_stacks builds one dump_modules and unwinds each thread that has registers into an
 * innermost-first list. It prints the frames outermost first, naming each address from debug info
 * if it can, else as module plus offset, else as a raw address.
 */
#include "minidump_stack.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace bpk {

namespace {

// Bounds each thread's walk, so a looping or damaged stack still ends.
constexpr unsigned max_frames = 256;

struct unwind_source {
    const minidump* dump;
};

const dump_thread* thread_of(const minidump& dump, pid_t id) {
    for (const dump_thread& thread : dump.threads)
        if (static_cast<pid_t>(thread.id) == id && thread.has_registers)
            return &thread;
    return nullptr;
}

pid_t next_thread(Dwfl*, void* source, void** thread_argument) {
    const minidump& dump = *static_cast<unwind_source*>(source)->dump;
    auto* previous = static_cast<const dump_thread*>(*thread_argument);
    // The thread argument is a pointer into dump.threads, so its index comes from pointer
    // subtraction. Returning 0 ends libdwfl's thread list.
    const std::size_t next = previous == nullptr ? 0 : static_cast<std::size_t>(previous - dump.threads.data()) + 1;
    if (next >= dump.threads.size())
        return 0;
    *thread_argument = const_cast<dump_thread*>(&dump.threads[next]);
    return static_cast<pid_t>(dump.threads[next].id);
}

bool get_thread(Dwfl*, pid_t id, void* source, void** thread_argument) {
    // Unlike next_thread, this lookup finds only threads with registers.
    const dump_thread* thread = thread_of(*static_cast<unwind_source*>(source)->dump, id);
    *thread_argument = const_cast<dump_thread*>(thread);
    return thread != nullptr;
}

bool memory_read(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* source) {
    std::uint64_t value = 0;
    if (!static_cast<unwind_source*>(source)->dump->read_word(address, value))
        return false;
    *result = value;
    return true;
}

bool set_initial_registers(Dwfl_Thread* thread, void* thread_argument) {
    const auto* recorded = static_cast<const dump_thread*>(thread_argument);
    if (recorded == nullptr)
        return false;
    // DWARF numbers x86-64's registers rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp,
    // r8 to r15, then the return address (rip); the dump's order is another.
    static const unsigned from_dump[dump_register_count] = {0, 2, 1, 3, 6, 7, 5, 4, 8,
                                                            9, 10, 11, 12, 13, 14, 15, 16};
    // Entry i of from_dump holds the dump slot for DWARF register i. Example: DWARF 1 (rdx) takes
    // dump slot 2, DWARF 7 (rsp) takes slot 4, and DWARF 16 (rip) stays at 16.
    Dwarf_Word registers[dump_register_count];
    for (unsigned i = 0; i < dump_register_count; ++i)
        registers[i] = recorded->registers[from_dump[i]];
    return dwfl_thread_state_registers(thread, 0, dump_register_count, registers);
}

// The two null entries leave out the detach hooks: these callbacks hold nothing per process or
// thread that would need releasing.
const Dwfl_Thread_Callbacks thread_callbacks = {next_thread, get_thread, memory_read, set_initial_registers,
                                                nullptr, nullptr};

struct frame_address {
    Dwarf_Addr pc;
    bool exact;
};

int collect_frame(Dwfl_Frame* frame, void* into) {
    auto& frames = *static_cast<std::vector<frame_address>*>(into);
    Dwarf_Addr pc = 0;
    bool activation = false;
    // activation is true when pc is the exact instruction, as in the first frame or a signal
    // frame, and false when pc is a return address. The walk stops when a pc cannot be read or
    // once 256 frames are held.
    if (!dwfl_frame_pc(frame, &pc, &activation))
        return DWARF_CB_ABORT;
    frames.push_back(frame_address{pc, activation});
    return frames.size() < max_frames ? DWARF_CB_OK : DWARF_CB_ABORT;
}

// The modules of the dump placed where they were loaded, each from the file
// whose build id matches.
class dump_modules {
public:
    dump_modules(const minidump& dump, symbol_store& symbols) : m_dump(dump) {
        m_callbacks.find_debuginfo = find_debug_file;
        // debuginfo_path points at a null pointer, which leaves libdwfl's standard search on its
        // default path.
        m_callbacks.debuginfo_path = &m_debuginfo_path;
        m_dwfl = dwfl_begin(&m_callbacks);
        if (m_dwfl == nullptr)
            return;
        for (const dump_module& module : dump.modules) {
            if (module.build_id.empty())
                continue;
            // The code (with the call-frame information that unwinding needs)
            // from the file the process ran when it is still there: a .debug file
            // alone has the names but not the code's sections.
            const std::string symbol_path = symbols.find(module.build_id);
            // Prefers the recorded path when the file there still has the same build id, and
            // otherwise uses the symbol store's file. With neither, the module is skipped.
            const bool recorded_matches = file_build_id(module.path) == module.build_id;
            const std::string& path = recorded_matches ? module.path : symbol_path;
            if (path.empty())
                continue;
            const std::string name = std::filesystem::path(module.path).filename().string();
            // The module is reported under its file name at the recorded base. An fd of -1 lets
            // libdwfl open path itself.
            Dwfl_Module* reported = dwfl_report_elf(m_dwfl, name.c_str(), path.c_str(), -1, module.base, false);
            if (reported == nullptr)
                continue;
            ++m_reported;
            // When the symbols come from a file other than the code, that file's path goes into
            // the module's user data for find_debug_file to open.
            if (!symbol_path.empty() && symbol_path != path) {
                void** user_data = nullptr;
                dwfl_module_info(reported, &user_data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                if (user_data != nullptr)
                    *user_data = &m_debug_files.emplace_back(symbol_path);
            }
        }
        dwfl_report_end(m_dwfl, nullptr, nullptr);
        m_source.dump = &dump;
        // Attaching needs a pid, so a process_id of 0 is replaced by 1. With no reported module
        // nothing is attached, and each thread gets only its recorded rip.
        m_attached = m_reported > 0 &&
                     dwfl_attach_state(m_dwfl, nullptr, dump.process_id != 0 ? static_cast<pid_t>(dump.process_id) : 1,
                                       &thread_callbacks, &m_source);
    }
    ~dump_modules() {
        if (m_dwfl != nullptr)
            dwfl_end(m_dwfl);
    }
    dump_modules(const dump_modules&) = delete;
    dump_modules& operator=(const dump_modules&) = delete;

    // Innermost first; the thread's own instruction alone when it cannot be unwound.
    std::vector<frame_address> unwind(const dump_thread& thread) {
        std::vector<frame_address> frames;
        if (m_attached)
            dwfl_getthread_frames(m_dwfl, static_cast<pid_t>(thread.id), collect_frame, &frames);
        if (frames.empty())
            frames.push_back(frame_address{thread.registers[dump_register_count - 1], true});
        return frames;
    }

    void print_frame(const frame_address& frame, std::ostream& out) {
        // A return address points just past its call, so a pc that is not exact is looked up one
        // byte earlier, inside the call itself. Example: 0x401005 is looked up as 0x401004. A pc
        // of 0 is not decremented, so it cannot wrap.
        const Dwarf_Addr lookup = frame.exact || frame.pc == 0 ? frame.pc : frame.pc - 1;
        if (Dwfl_Module* module = m_dwfl != nullptr ? dwfl_addrmodule(m_dwfl, lookup) : nullptr) {
            const auto frames = quelno::debug::source_frames_at(module, lookup);
            for (const auto& source : frames)
                out << frame_text(source) << '\n';
            if (!frames.empty())
                return;
        }
        char offset[32];
        for (const dump_module& module : m_dump.modules) {
            // Example: a module at base 0x400000 with size 0x10000 contains 0x401004, and the line
            // shows its file name followed by "+0x1004".
            if (lookup < module.base || lookup - module.base >= module.size)
                continue;
            std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(lookup - module.base));
            out << std::filesystem::path(module.path).filename().string() << offset << "  [no symbols for "
                << module.path << (module.build_id.empty() ? " (no build id)" : " build id " + module.build_id)
                << "]\n";
            return;
        }
        std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(lookup));
        out << offset << "  [outside every module]\n";
    }

private:
    // The names of a module come from its symbol file when one was found apart
    // from the code; otherwise where libdw looks by itself.
    static int find_debug_file(Dwfl_Module* module, void** user_data, const char* name, Dwarf_Addr base,
                               const char* file_name, const char* debug_link, GElf_Word crc, char** found_name) {
        // user_data is set only for modules whose symbol file differs from their code file. In
        // every other case, and when open fails, the standard lookup runs.
        if (*user_data != nullptr) {
            const auto* path = static_cast<const std::string*>(*user_data);
            const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                *found_name = ::strdup(path->c_str());
                return fd;
            }
        }
        return dwfl_standard_find_debuginfo(module, user_data, name, base, file_name, debug_link, crc, found_name);
    }

    const minidump& m_dump;
    // std::list keeps each string's address fixed as more are added, and the pointers in the
    // modules' user data rely on that.
    std::list<std::string> m_debug_files;  // stable addresses for the modules' user data
    Dwfl_Callbacks m_callbacks{};
    char* m_debuginfo_path = nullptr;
    Dwfl* m_dwfl = nullptr;
    // libdwfl keeps this address after attaching, so the object must not move while m_dwfl lives.
    unwind_source m_source{};
    unsigned m_reported = 0;
    bool m_attached = false;
};

}  // namespace

void print_minidump_stacks(const minidump& dump, symbol_store& symbols, std::ostream& out) {
    dump_modules modules(dump, symbols);
    std::vector<const dump_thread*> order;
    for (const dump_thread& thread : dump.threads)
        if (thread.has_registers)
            order.push_back(&thread);
    // The crashed thread moves to the front, and the rest keep their dump order.
    std::stable_partition(order.begin(), order.end(),
                          [&](const dump_thread* thread) { return thread->id == dump.crashed_thread; });
    for (const dump_thread* thread : order) {
        out << "thread " << thread->id;
        if (thread->id == dump.crashed_thread)
            out << " (crashed, signal " << dump.signal_number << ")";
        out << '\n';
        const std::vector<frame_address> frames = modules.unwind(*thread);
        // Frames come innermost first, so walking them in reverse prints the outermost first.
        for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
            modules.print_frame(*frame, out);
    }
}

}  // namespace bpk
