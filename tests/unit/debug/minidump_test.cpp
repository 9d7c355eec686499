// The minidump read back field by field: what crash tools need to show the
// crashed thread (system, thread with registers and stack, modules with build
// ids, exception, maps).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "quelno/debug/minidump.h"
#include "tests/support/temp_folder.h"

namespace {

using test_support::read_file;
using test_support::temp_folder;

// Reading is bounds-checked: at<T> returns a zeroed value past the end of the bytes, so a short
// dump fails the checks instead of reading out of range, whereas rva throws std::out_of_range when
// the stream type is absent.
struct dump_reader {
    std::string bytes;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> streams;  // type -> (size, rva)

    template <typename T>
    T at(std::size_t offset) const {
        T value{};
        if (offset + sizeof value <= bytes.size())
            std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    std::uint32_t rva(std::uint32_t type) const { return streams.at(type).second; }
    // The length prefix counts bytes, so length / 2 code units follow; each unit is narrowed to a
    // char, which keeps ASCII text intact. A length of 10 gives 5 characters.
    std::string utf16_string(std::uint32_t where) const {
        const auto length = at<std::uint32_t>(where);
        std::string text;
        for (std::uint32_t i = 0; i < length / 2; ++i)
            text += static_cast<char>(at<std::uint16_t>(where + 4 + 2 * i));
        return text;
    }
};

// The stream count is at offset 8 and the directory offset at 12; each directory entry is 12 bytes
// of type, size and rva. If a type appears twice, its later entry wins.
dump_reader read_dump(const std::string& path) {
    dump_reader dump;
    dump.bytes = read_file(path);
    const auto count = dump.at<std::uint32_t>(8);
    const auto directory = dump.at<std::uint32_t>(12);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = directory + 12 * i;
        dump.streams[dump.at<std::uint32_t>(entry)] = {dump.at<std::uint32_t>(entry + 4),
                                                      dump.at<std::uint32_t>(entry + 8)};
    }
    return dump;
}

// readlink does not terminate its result, so the zeroed buffer read with one byte spare keeps the
// path terminated. The id is the text after "Build ID: " (10 characters) up to the line end, the
// last match winning; any failure gives "".
std::string own_build_id() {
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0)
        return "";
    std::FILE* out = ::popen(("readelf -n '" + std::string(exe) + "' 2>/dev/null").c_str(), "r");
    if (out == nullptr)
        return "";
    char line[512];
    std::string id;
    while (std::fgets(line, sizeof line, out) != nullptr) {
        const char* found = std::strstr(line, "Build ID: ");
        if (found != nullptr)
            id.assign(found + 10, std::strcspn(found + 10, "\r\n"));
    }
    ::pclose(out);
    return id;
}

// Two lowercase digits per byte, the form readelf prints the build id in: bytes 0x0b 0xad give
// "0bad".
std::string hex(const std::string& bytes) {
    std::string text;
    char two[3];
    for (unsigned char byte : bytes) {
        std::snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

TEST(minidump, holds_the_thread_its_stack_the_modules_and_the_exception) {
    temp_folder folder;
    // The nested folders do not exist beforehand, so writing succeeds only if write_minidump
    // creates them.
    const std::string path = folder / "reports/nested/crash.dmp";  // folders are created
    // volatile keeps the marker stored in this function's stack frame, so its value must show up
    // in the dumped stack memory.
    volatile std::uint64_t marker = 0x5EC0DE5EC0DE1234;
    ucontext_t context{};
    // getcontext takes the registers at this point, so the dumped context can be compared with
    // them register by register.
    ASSERT_EQ(::getcontext(&context), 0);
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    info.si_addr = reinterpret_cast<void*>(0x10);
    ASSERT_TRUE(quelno::debug::write_minidump(path.c_str(), {SIGSEGV, &info, &context}));
    (void)marker;

    const dump_reader dump = read_dump(path);
    ASSERT_EQ(dump.bytes.substr(0, 4), "MDMP");
    EXPECT_EQ(dump.at<std::uint32_t>(4) & 0xFFFF, 0xA793u);

    // System: x86-64, Linux, a version string naming Linux.
    const std::uint32_t system = dump.rva(7);
    EXPECT_EQ(dump.at<std::uint16_t>(system), 9);
    EXPECT_EQ(dump.at<std::uint32_t>(system + 20), 0x8201u);
    EXPECT_EQ(dump.utf16_string(dump.at<std::uint32_t>(system + 24)).rfind("Linux", 0), 0u);

    // The one thread: this one, with the registers of the context and its stack.
    const std::uint32_t threads = dump.rva(3);
    ASSERT_EQ(dump.at<std::uint32_t>(threads), 1u);
    const std::uint32_t thread = threads + 4;
    EXPECT_EQ(dump.at<std::uint32_t>(thread), static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    const auto stack_start = dump.at<std::uint64_t>(thread + 24);
    const auto stack_size = dump.at<std::uint32_t>(thread + 32);
    const auto stack_rva = dump.at<std::uint32_t>(thread + 36);
    const auto context_size = dump.at<std::uint32_t>(thread + 40);
    const auto context_rva = dump.at<std::uint32_t>(thread + 44);
    EXPECT_EQ(context_size, 1232u);
    EXPECT_EQ(dump.at<std::uint32_t>(context_rva + 48), 0x0010000Fu);
    const auto rsp = dump.at<std::uint64_t>(context_rva + 152);
    EXPECT_EQ(rsp, static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RSP]));
    EXPECT_EQ(dump.at<std::uint64_t>(context_rva + 248), static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RIP]));
    EXPECT_EQ(dump.at<std::uint64_t>(context_rva + 160), static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RBP]));
    ASSERT_LE(stack_start, rsp);
    // The dumped stack range must contain the stack pointer of the context.
    ASSERT_GT(stack_start + stack_size, rsp);
    // The marker lives in this function's frame, above the stack pointer: the
    // stack memory holds it where it is.
    const auto marker_address = reinterpret_cast<std::uintptr_t>(&marker);
    ASSERT_GE(marker_address, stack_start);
    ASSERT_LT(marker_address + 8, stack_start + stack_size);
    // The marker sits at the same distance from the start in the copy: with the stack starting at
    // S and the marker at S + 0x40, it is read at stack_rva + 0x40.
    EXPECT_EQ(dump.at<std::uint64_t>(stack_rva + (marker_address - stack_start)), 0x5EC0DE5EC0DE1234u);
    // The memory list names the same bytes.
    const std::uint32_t memory = dump.rva(5);
    ASSERT_EQ(dump.at<std::uint32_t>(memory), 1u);
    EXPECT_EQ(dump.at<std::uint64_t>(memory + 4), stack_start);
    EXPECT_EQ(dump.at<std::uint32_t>(memory + 16), stack_rva);

    // The exception: the signal, its code and address, this thread's context.
    const std::uint32_t exception = dump.rva(6);
    EXPECT_EQ(dump.at<std::uint32_t>(exception + 8), static_cast<std::uint32_t>(SIGSEGV));
    EXPECT_EQ(dump.at<std::uint32_t>(exception + 12), static_cast<std::uint32_t>(SEGV_MAPERR));
    EXPECT_EQ(dump.at<std::uint64_t>(exception + 24), 0x10u);
    EXPECT_EQ(dump.at<std::uint32_t>(exception + 164), context_rva);

    // The modules: this executable, at the base that holds the instruction pointer, with its build id.
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::uint32_t modules = dump.rva(4);
    const auto module_count = dump.at<std::uint32_t>(modules);
    // Each module record is 108 bytes after a 4-byte count, so the stream size is 4 + 108 * n:
    // three modules give 328.
    EXPECT_EQ(dump.streams.at(4).first, 4 + module_count * 108);
    bool found = false;
    for (std::uint32_t i = 0; i < module_count; ++i) {
        const std::uint32_t module = modules + 4 + 108 * i;
        // The record's name must equal this executable's path exactly.
        if (dump.utf16_string(dump.at<std::uint32_t>(module + 20)) != exe)
            continue;
        found = true;
        const auto base = dump.at<std::uint64_t>(module);
        const auto size = dump.at<std::uint32_t>(module + 8);
        const auto rip = static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
        EXPECT_LE(base, rip);
        EXPECT_GT(base + size, rip);
        const auto codeview_size = dump.at<std::uint32_t>(module + 76);
        const auto codeview_rva = dump.at<std::uint32_t>(module + 80);
        ASSERT_GT(codeview_size, 4u);
        EXPECT_EQ(dump.at<std::uint32_t>(codeview_rva), 0x4270454Cu);
        const std::string id = own_build_id();
        // The build id is compared only when readelf gave one, so a host without readelf still
        // runs the rest of the checks.
        if (!id.empty()) {
            EXPECT_EQ(hex(dump.bytes.substr(codeview_rva + 4, codeview_size - 4)), id);
        }
    }
    EXPECT_TRUE(found) << "no module record for " << exe;

    // The maps text and the process's status.
    const auto& maps = dump.streams.at(0x47670009);
    // The maps text must mention the executable, and the status text must carry its "Pid:" line.
    EXPECT_NE(dump.bytes.substr(maps.second, maps.first).find(exe), std::string::npos);
    const auto& status = dump.streams.at(0x47670003);
    EXPECT_NE(dump.bytes.substr(status.second, status.first).find("Pid:\t" + std::to_string(::getpid())),
              std::string::npos);
    EXPECT_EQ(dump.at<std::uint32_t>(dump.rva(15) + 8), static_cast<std::uint32_t>(::getpid()));
}

// The other thread stores its id and then waits on the condition variable, which releases the
// lock, so it stays parked while the dump is written; it is released and joined before
// ASSERT_TRUE, since returning early with a joinable std::thread would call std::terminate.
TEST(minidump, records_the_other_threads_with_their_registers_and_stacks) {
    temp_folder folder;
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool finish = false;
    long other_id = 0;
    std::thread other([&] {
        std::unique_lock<std::mutex> guard(lock);
        other_id = ::syscall(SYS_gettid);
        started = true;
        changed.notify_all();
        changed.wait(guard, [&] { return finish; });
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return started; });
    }
    ucontext_t context{};
    ASSERT_EQ(::getcontext(&context), 0);
    const std::string path = folder / "threads.dmp";
    // No siginfo is given; the context alone is enough to write the dump.
    const bool written = quelno::debug::write_minidump(path.c_str(), {SIGSEGV, nullptr, &context});
    {
        std::lock_guard<std::mutex> guard(lock);
        finish = true;
    }
    changed.notify_all();
    other.join();
    ASSERT_TRUE(written);

    const dump_reader dump = read_dump(path);
    const std::uint32_t threads = dump.rva(3);
    const auto count = dump.at<std::uint32_t>(threads);
    ASSERT_GE(count, 2u);
    // The first thread record is the calling thread; the others follow it at 48 bytes each.
    EXPECT_EQ(dump.at<std::uint32_t>(threads + 4), static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    bool found = false;
    for (std::uint32_t i = 1; i < count; ++i) {
        const std::uint32_t thread = threads + 4 + 48 * i;
        if (dump.at<std::uint32_t>(thread) != static_cast<std::uint32_t>(other_id))
            continue;
        found = true;
        const auto context_rva = dump.at<std::uint32_t>(thread + 44);
        const auto rsp = dump.at<std::uint64_t>(context_rva + 152);
        const auto stack_start = dump.at<std::uint64_t>(thread + 24);
        const auto stack_size = dump.at<std::uint32_t>(thread + 32);
        EXPECT_NE(dump.at<std::uint64_t>(context_rva + 248), 0u);  // an instruction pointer
        EXPECT_LE(stack_start, rsp);
        EXPECT_GT(stack_start + stack_size, rsp);
    }
    EXPECT_TRUE(found) << "no record of the waiting thread";
    // Every recorded stack is in the memory list.
    EXPECT_EQ(dump.at<std::uint32_t>(dump.rva(5)), count);
}

TEST(minidump, fails_cleanly_where_the_file_cannot_be_made) {
    temp_folder folder;
    const std::string blocker = folder.make_file("file");
    ucontext_t context{};
    ASSERT_EQ(::getcontext(&context), 0);
    // A path under a regular file cannot be created, and a missing context also makes writing
    // fail.
    EXPECT_FALSE(quelno::debug::write_minidump((blocker + "/under-a-file.dmp").c_str(), {SIGSEGV, nullptr, &context}));
    EXPECT_FALSE(quelno::debug::write_minidump((folder / "no-context.dmp").c_str(), {SIGSEGV, nullptr, nullptr}));
}

}  // namespace
