#pragma once
// Reading back a minidump that the updater wrote after a crash: its modules
// with their build ids, its threads with their registers and stacks, and which
// thread crashed. The file comes from outside: every count and offset is
// checked against the file before it is used, and a damaged file is an error
// that says what is wrong, never a read past the end.

#include <cstdint>
#include <string>
#include <vector>

namespace bpk {

struct dump_module {
    std::string path;
    std::string build_id;  // hex; empty when the dump has none
    std::uint64_t base = 0;
    std::uint64_t size = 0;
};

// x86-64 integer registers in the dump's order: rax, rcx, rdx, rbx, rsp, rbp,
// rsi, rdi, r8 to r15, rip.
inline constexpr unsigned dump_register_count = 17;

struct dump_thread {
    std::uint32_t id = 0;
    std::uint64_t registers[dump_register_count] = {};
    bool has_registers = false;
};

struct dump_memory {
    std::uint64_t start = 0;
    std::string bytes;
};

struct minidump {
    std::vector<dump_module> modules;
    std::vector<dump_thread> threads;
    std::vector<dump_memory> memory;
    std::uint32_t crashed_thread = 0;
    std::uint32_t signal_number = 0;
    std::uint32_t process_id = 0;

    // 8 bytes of recorded memory at address; false when the dump lacks them.
    bool read_word(std::uint64_t address, std::uint64_t& value) const;
};

// True when bytes start as a minidump does.
bool looks_like_minidump(const std::string& bytes);

// False with a reason in error when the file is damaged or not a minidump.
bool read_minidump(const std::string& bytes, minidump& dump, std::string& error);

}  // namespace bpk
