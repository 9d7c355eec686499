/*
 * Writes a minidump of the crashing Linux x86-64 process from inside the crash handler without
 * using the heap. write_minidump reserves the start of the file, appends each stream through
 * dump_writer while noting its location in a stream_directory, and writes the header and directory
 * into the reserved space last. Process memory is read with process_vm_readv, so an unmapped page
 * gives zeros instead of a second fault. /proc/self/maps is read once into mmap'd scratch memory
 * and walked again for each thread's stack, for the ELF modules with their build ids, and as a raw
 * stream.
 */
#include "quelno/debug/minidump.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

#include "quelno/debug/minidump_format.h"
#include "quelno/debug/module_position.h"
#include "quelno/debug/report_files.h"
#include "quelno/debug/posix/thread_snapshots.h"
#include "quelno/platform/fd_io.h"
#include "quelno/utf16.h"

namespace quelno::debug {

namespace {

using namespace minidump_format;

// write_minidump adds eleven streams, so this leaves room; the header area reserves space for all
// 14 entries either way.
constexpr std::size_t max_streams = 14;
// Threads besides the crashed one that the dump records.
constexpr unsigned max_other_threads = 64;
// This bounds both the spans gathered from the maps and the name and codeview arrays on
// append_module_list's stack.
constexpr std::size_t max_modules = 512;
// append_threads splits this into four 1 MiB quarters, so the maps text is cut off just under 1
// MiB.
constexpr std::size_t scratch_size = 4 * 1024 * 1024;
// The crashed thread's stack from its stack pointer up, at most this much.
constexpr std::uint64_t max_stack_bytes = 1024 * 1024;
// Below the stack pointer, the red zone that leaf functions use.
constexpr std::uint64_t red_zone = 128;

// ---- memory read without faulting

bool read_own_memory(std::uint64_t address, void* into, std::size_t size) {
    // Reading through the kernel makes an unmapped or protected address fail the call instead of
    // raising another signal in the handler. A short read also counts as failure.
    iovec local{into, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// ---- the output file: appended streams, the header and directory written last

class dump_writer {
public:
    // Every write goes to an explicit offset, so the header area reserved at the start can be
    // filled last. A failed write sets m_failed for good. Writing still goes on, so the offsets
    // stay consistent.
    explicit dump_writer(int fd) noexcept : m_fd(fd) {}

    bool failed() const noexcept { return m_failed; }
    std::uint32_t end() const noexcept { return m_end; }

    // Skips size bytes without writing them, then aligns to 8. write_minidump uses this to keep
    // the header and directory area free.
    void reserve(std::uint32_t size) {
        m_end += size;
        pad_to(8);
    }

    // Returns the offset where the data begins, which callers store as an RVA in other records.
    std::uint32_t append(const void* data, std::size_t size) {
        pad_to(4);
        const std::uint32_t rva = m_end;
        write_at(rva, data, size);
        m_end += static_cast<std::uint32_t>(size);
        return rva;
    }

    // Leaves m_end alone; each appender advances it itself.
    void write_at(std::uint32_t rva, const void* data, std::size_t size) {
        if (!platform::write_fully_at(m_fd, data, size, rva))
            m_failed = true;
    }

    // Copies memory of this process; pages that cannot be read are left as zeros.
    location append_memory(std::uint64_t address, std::uint64_t size) {
        // Copies through a 4 KiB buffer, reading each piece on its own. An unreadable piece zeroes
        // only that piece: 10000 bytes go as 4096, 4096 and 1808.
        pad_to(16);
        const location where{static_cast<std::uint32_t>(size), m_end};
        char page[4096];
        for (std::uint64_t done = 0; done < size;) {
            const std::size_t step = static_cast<std::size_t>(size - done < sizeof page ? size - done : sizeof page);
            if (!read_own_memory(address + done, page, step))
                std::memset(page, 0, step);
            write_at(m_end, page, step);
            m_end += static_cast<std::uint32_t>(step);
            done += step;
        }
        return where;
    }

    // A MINIDUMP_STRING: the byte length, then UTF-16 text and a terminator.
    std::uint32_t append_string(const char* text) {
        // The length field counts bytes without the terminator. For "abc" it is 6, followed by 8
        // bytes of units. The returned offset is that of the length field.
        std::uint16_t units[1024];
        // One unit stays free for the terminator.
        const std::uint32_t count = utf8_to_utf16(text, units, sizeof units / sizeof units[0] - 1);
        units[count] = 0;
        const auto length = static_cast<std::uint32_t>(count * 2);
        const std::uint32_t rva = append(&length, sizeof length);
        append(units, (count + 1) * 2);
        return rva;
    }

    // The whole of a (/proc) file, read in pieces because its size is not known ahead.
    location append_file(const char* path) {
        // A file that cannot be opened gives size 0 at the current end and nothing is written, but
        // the caller still adds a directory entry for it. Reads interrupted by a signal are
        // retried.
        location where{0, m_end};
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return where;
        pad_to(4);
        where.rva = m_end;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            write_at(m_end, chunk, static_cast<std::size_t>(got));
            m_end += static_cast<std::uint32_t>(got);
            where.size += static_cast<std::uint32_t>(got);
        }
        ::close(fd);
        return where;
    }

private:
    // The zero bytes needed to reach the next multiple: m_end 13 with alignment 8 gives (8 - 5) %
    // 8 = 3, and m_end 16 gives 0. The 16-byte zeros buffer covers the largest alignment used.
    void pad_to(std::uint32_t alignment) {
        const std::uint32_t padding = (alignment - m_end % alignment) % alignment;
        if (padding == 0)
            return;
        const char zeros[16] = {};
        write_at(m_end, zeros, padding);
        m_end += padding;
    }

    int m_fd;
    // The offset of the next unwritten byte, which is also the file length as far as the writer
    // knows.
    std::uint32_t m_end = 0;
    bool m_failed = false;
};

// ---- /proc/self/maps, read once into scratch memory

struct mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    bool readable = false;
    const char* path = nullptr;  // NUL-terminated in the scratch copy; "" for anonymous memory
};

// Reads the maps once, so every later walk sees the same snapshot. One byte of capacity stays free
// for the terminator, so a longer file is cut off.
class maps_text {
public:
    maps_text(char* storage, std::size_t capacity) noexcept : m_text(storage) {
        const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        while (m_size + 1 < capacity) {
            const ssize_t got = ::read(fd, m_text + m_size, capacity - 1 - m_size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            m_size += static_cast<std::size_t>(got);
        }
        ::close(fd);
        m_text[m_size] = '\0';
    }

    const char* text() const noexcept { return m_text; }
    std::size_t size() const noexcept { return m_size; }

    // Splits the text into lines in a second copy (paths NUL-terminated) and
    // calls visit for each mapping.
    template <typename Visit>
    void for_each(char* work, Visit&& visit) const {
        // Copies m_size + 1 bytes so the terminator comes along, and the original stays intact for
        // the raw maps stream. Lines that fail to parse are skipped. A visitor returning false
        // ends the walk.
        std::memcpy(work, m_text, m_size + 1);
        for (char* line = work; *line != '\0';) {
            char* next = std::strchr(line, '\n');
            if (next != nullptr)
                *next = '\0';
            mapping entry;
            if (parse(line, entry) && !visit(entry))
                return;
            if (next == nullptr)
                break;
            line = next + 1;
        }
    }

private:
    // Reads the lower-case hex that the maps file uses and leaves p on the first non-digit. No
    // digits gives 0.
    static std::uint64_t hex(char*& p) {
        std::uint64_t value = 0;
        for (;; ++p) {
            const char c = *p;
            if (c >= '0' && c <= '9')
                value = value * 16 + static_cast<std::uint64_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value = value * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
            else
                return value;
        }
    }
    static void skip_field(char*& p) {
        while (*p != ' ' && *p != '\0')
            ++p;
        while (*p == ' ')
            ++p;
    }
    // The line "7f00-7f80 r-xp 00001000 08:01 42 /lib/x.so" gives start 0x7f00, end 0x7f80,
    // readable, offset 0x1000 and path "/lib/x.so". An anonymous mapping leaves path at the
    // terminating NUL. A line whose end is not above its start is rejected.
    static bool parse(char* p, mapping& entry) {
        entry.start = hex(p);
        if (*p++ != '-')
            return false;
        entry.end = hex(p);
        while (*p == ' ')
            ++p;
        entry.readable = *p == 'r';
        skip_field(p);
        entry.offset = hex(p);
        while (*p == ' ')
            ++p;
        skip_field(p);  // device
        skip_field(p);  // inode
        entry.path = p;
        return entry.end > entry.start;
    }

    char* m_text;
    std::size_t m_size = 0;
};

// Scratch memory of its own: the heap may be what crashed.
class scratch_memory {
public:
    // Anonymous pages come straight from the kernel, zero-filled, and not from the allocator. If
    // the mapping fails, data() stays null.
    scratch_memory() noexcept {
        void* memory = ::mmap(nullptr, scratch_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED)
            m_memory = static_cast<char*>(memory);
    }
    ~scratch_memory() {
        if (m_memory != nullptr)
            ::munmap(m_memory, scratch_size);
    }
    // A copy would unmap the same pages twice.
    scratch_memory(const scratch_memory&) = delete;
    scratch_memory& operator=(const scratch_memory&) = delete;
    char* data() const noexcept { return m_memory; }

private:
    char* m_memory = nullptr;
};

// ---- the streams

void fill_context(const ucontext_t& source, unsigned char (&context)[context_amd64_size]) {
    // Builds the dump's amd64 context record byte by byte at fixed offsets: flags at 48, MXCSR at
    // 52, segment selectors at 56 to 66, EFLAGS at 68, the integer registers from
    // context_amd64_integer_offset, and the FXSAVE area at 256. Everything not set stays zero.
    std::memset(context, 0, sizeof context);
    const greg_t* g = source.uc_mcontext.gregs;
    auto put16 = [&](std::size_t offset, std::uint64_t value) {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(context + offset, &v, 2);
    };
    auto put32 = [&](std::size_t offset, std::uint64_t value) {
        const auto v = static_cast<std::uint32_t>(value);
        std::memcpy(context + offset, &v, 4);
    };
    auto put64 = [&](std::size_t offset, greg_t value) {
        const auto v = static_cast<std::uint64_t>(value);
        std::memcpy(context + offset, &v, 8);
    };
    put32(48, context_amd64_full);
    // The selectors sit in 16-bit lanes from the low end, so cs comes from bits 0-15, gs from
    // 16-31 and fs from 32-47.
    const auto segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
    put16(56, segments & 0xFFFF);          // cs
    put16(62, (segments >> 32) & 0xFFFF);  // fs
    put16(64, (segments >> 16) & 0xFFFF);  // gs
    put16(66, (segments >> 48) & 0xFFFF);  // ss
    put32(68, static_cast<std::uint64_t>(g[REG_EFL]));
    // The record's register order, 8 bytes each. RAX fills the first slot and RIP the seventeenth,
    // 128 bytes past the first.
    const int integer_order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                 REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (std::size_t i = 0; i < sizeof integer_order / sizeof integer_order[0]; ++i)
        put64(context_amd64_integer_offset + 8 * i, g[integer_order[i]]);
    // Without saved floating-point state, the FXSAVE area and MXCSR stay zero.
    if (source.uc_mcontext.fpregs != nullptr) {
        // The kernel saves the FXSAVE image, which is the context's floating-point area.
        std::memcpy(context + 256, source.uc_mcontext.fpregs, 512);
        put32(52, source.uc_mcontext.fpregs->mxcsr);
    }
}

std::uint32_t append_system_info(dump_writer& out) {
    system_info info{};
    info.architecture = architecture_amd64;
    info.platform = platform_linux;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // A failed sysconf, or a count that does not fit in 1 to 255, is stored as 1.
    info.processors = static_cast<std::uint8_t>(processors > 0 && processors < 256 ? processors : 1);
    info.product_type = 1;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID leaf 0 returns the vendor string in EBX, EDX, ECX, in that order, hence b, d, c.
    if (__get_cpuid(0, &a, &b, &c, &d) != 0) {
        info.vendor[0] = b;
        info.vendor[1] = d;
        info.vendor[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
        info.version_information = a;
        info.feature_information = d;
        // EAX 0x000906EA gives level 6 (bits 8-11) and revision 0x0E0A (bits 4-7, then bits 0-3).
        info.level = static_cast<std::uint16_t>((a >> 8) & 0xF);
        info.revision = static_cast<std::uint16_t>(((a >> 4) & 0xF) << 8 | (a & 0xF));
    }
    utsname names{};
    char csd[512] = "Linux";
    if (::uname(&names) == 0) {
        unsigned major = 0, minor = 0, patch = 0;
        const char* p = names.release;
        // Reads digits and skips one dot after them. The release "5.15.0-91" gives 5, 15 and 0; a
        // part with no digits gives 0.
        auto number = [&p]() {
            unsigned value = 0;
            while (*p >= '0' && *p <= '9')
                value = value * 10 + static_cast<unsigned>(*p++ - '0');
            if (*p == '.')
                ++p;
            return value;
        };
        major = number();
        minor = number();
        patch = number();
        info.major_version = major;
        info.minor_version = minor;
        info.build = patch;
        // Joins sysname, release, version and machine with spaces, cut to 511 characters plus the
        // terminator. If uname fails, the text stays "Linux".
        std::size_t used = 0;
        const char* const parts[] = {names.sysname, " ", names.release, " ", names.version, " ", names.machine};
        for (const char* part : parts)
            for (; *part != '\0' && used + 1 < sizeof csd; ++part)
                csd[used++] = *part;
        csd[used] = '\0';
    }
    // The string goes first so the record can carry its offset; the directory gets the record's
    // own offset.
    info.csd_version_rva = out.append_string(csd);
    return out.append(&info, sizeof info);
}

// The ELF build id of the module mapped at base, read from its notes in memory.
std::size_t read_build_id(std::uint64_t base, unsigned char* id, std::size_t capacity) {
    // Accepts only a 64-bit ELF image with the standard program-header size and at most 64
    // headers, which fit the array below. Anything else, or unreadable memory, gives 0.
    Elf64_Ehdr elf{};
    if (!read_own_memory(base, &elf, sizeof elf) || std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 ||
        elf.e_ident[EI_CLASS] != ELFCLASS64 || elf.e_phentsize != sizeof(Elf64_Phdr) || elf.e_phnum > 64)
        return 0;
    Elf64_Phdr headers[64];
    if (!read_own_memory(base + elf.e_phoff, headers, elf.e_phnum * sizeof(Elf64_Phdr)))
        return 0;
    std::uint64_t lowest_load = ~std::uint64_t{0};
    for (unsigned i = 0; i < elf.e_phnum; ++i)
        if (headers[i].p_type == PT_LOAD && headers[i].p_vaddr < lowest_load)
            lowest_load = headers[i].p_vaddr & ~std::uint64_t{0xFFF};
    if (lowest_load == ~std::uint64_t{0})
        return 0;
    // The bias is base minus the page-aligned lowest load address. A library whose first segment
    // has vaddr 0 gets bias = base; an executable linked and mapped at 0x400000 gets bias 0.
    const std::uint64_t bias = base - lowest_load;
    for (unsigned i = 0; i < elf.e_phnum; ++i) {
        if (headers[i].p_type != PT_NOTE)
            continue;
        unsigned char notes[4096];
        // Only the first 4 KiB of each note segment is searched, and the first segment that yields
        // an id wins.
        const std::size_t size = headers[i].p_memsz < sizeof notes ? headers[i].p_memsz : sizeof notes;
        if (!read_own_memory(bias + headers[i].p_vaddr, notes, size))
            continue;
        const std::size_t length = build_id_from_notes(notes, size, id, capacity);
        if (length > 0)
            return length;
    }
    return 0;
}

// One module: from its mapping at offset 0 to the end of the last following mapping of the same
// path. path points into the work copy and stays valid until that copy is rewritten.
struct module_span {
    std::uint64_t base;
    std::uint64_t end;
    const char* path;
};

// Gathers the modules in one walk. Then it appends each name and build-id record, and after them
// the count and the module records, so every record points back at data already in the file. It
// returns the location of the count and the records.
location append_module_list(dump_writer& out, const maps_text& maps, char* work, module_span* spans) {
    std::size_t count = 0;
    maps.for_each(work, [&](const mapping& entry) {
        if (entry.path[0] != '/')
            return true;
        // Only adjacent lines merge. After another file's mapping, a later mapping of this path is
        // skipped unless it has offset 0.
        if (count > 0 && std::strcmp(spans[count - 1].path, entry.path) == 0) {
            spans[count - 1].end = entry.end;  // a later segment of the same file
            return true;
        }
        if (entry.offset != 0 || !entry.readable)
            return true;
        Elf64_Ehdr elf{};
        if (!read_own_memory(entry.start, &elf, sizeof elf) || std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0)
            return true;  // a mapped data file, not a module
        spans[count++] = module_span{entry.start, entry.end, entry.path};
        // Stops the walk once max_modules spans are taken, so spans cannot overflow.
        return count < max_modules;
    });

    module_record records[64];
    std::uint32_t list_rva = 0;
    // The records point at names and build ids appended first; written in groups of 64.
    const auto total = static_cast<std::uint32_t>(count);
    std::uint32_t names[max_modules];
    location codeviews[max_modules];
    for (std::size_t i = 0; i < count; ++i) {
        names[i] = out.append_string(spans[i].path);
        // A 4-byte signature followed by up to 64 bytes of build id. Without an id, the codeview
        // location stays {0, 0}.
        unsigned char record[4 + 64];
        const std::uint32_t signature = codeview_elf_build_id;
        std::memcpy(record, &signature, 4);
        const std::size_t id_length = read_build_id(spans[i].base, record + 4, 64);
        codeviews[i] = id_length > 0 ? location{static_cast<std::uint32_t>(4 + id_length),
                                                 out.append(record, 4 + id_length)}
                                     : location{0, 0};
    }
    list_rva = out.append(&total, sizeof total);
    // Records are built 64 at a time in a stack buffer and appended in order: 130 modules go out
    // as 64, 64 and 2.
    for (std::size_t first = 0; first < count; first += 64) {
        const std::size_t group = count - first < 64 ? count - first : 64;
        for (std::size_t i = 0; i < group; ++i) {
            module_record& record = records[i];
            std::memset(&record, 0, sizeof record);
            record.base = spans[first + i].base;
            record.size = static_cast<std::uint32_t>(spans[first + i].end - spans[first + i].base);
            record.name_rva = names[first + i];
            record.codeview = codeviews[first + i];
        }
        out.append(records, group * sizeof(module_record));
    }
    // The size counts the 32-bit count plus every record.
    return location{static_cast<std::uint32_t>(sizeof total + count * sizeof(module_record)), list_rva};
}

// Where the crashed thread's stack lies: from just below the stack pointer to
// the end of its mapping. After a stack overflow the pointer sits in the guard
// gap; the stack then starts at the mapping just above.
bool find_stack(const maps_text& maps, char* work, std::uint64_t stack_pointer, std::uint64_t& start,
                std::uint64_t& end) {
    // Start moves 128 bytes below the pointer, but not below the mapping's start. A mapping above
    // is used only if it begins within 1 MiB. Pointer 0x7ffd1000 in 0x7ffc0000-0x7ffe0000 gives
    // start 0x7ffd0f80 and end 0x7ffe0000.
    bool found = false;
    std::uint64_t nearest_above = ~std::uint64_t{0};
    std::uint64_t nearest_end = 0;
    maps.for_each(work, [&](const mapping& entry) {
        if (entry.start <= stack_pointer && stack_pointer < entry.end) {
            start = stack_pointer - red_zone >= entry.start ? stack_pointer - red_zone : entry.start;
            end = entry.end;
            found = true;
            return false;
        }
        if (entry.start > stack_pointer && entry.start < nearest_above) {
            nearest_above = entry.start;
            nearest_end = entry.end;
        }
        return true;
    });
    if (!found && nearest_above - stack_pointer <= 1024 * 1024) {
        start = nearest_above;
        end = nearest_end;
        found = true;
    }
    if (found && end - start > max_stack_bytes)
        end = start + max_stack_bytes;
    return found;
}

// Copies a thread's stack into the dump and records where in its thread record.
void append_thread_stack(dump_writer& out, const maps_text& maps, char* work, const ucontext_t& context,
                         thread_record& record) {
    // If no stack is found, the record's stack stays empty and the memory list leaves that thread
    // out.
    const auto stack_pointer = static_cast<std::uint64_t>(context.uc_mcontext.gregs[REG_RSP]);
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (!find_stack(maps, work, stack_pointer, start, end))
        return;
    record.stack.start = start;
    record.stack.memory = out.append_memory(start, end - start);
}

// The streams' directory, filled as the streams are appended and written last.
struct stream_directory {
    // Entries go into the file in the order they were added.
    directory_entry entries[max_streams];
    std::uint32_t count = 0;

    // Any entry past max_streams is dropped without notice.
    void add(std::uint32_t type, location where) {
        if (count < max_streams)
            entries[count++] = directory_entry{type, where};
    }
};

// The threads list the crashed thread first; the others, when they answer in
// time, after it. Returns the count of threads.
std::uint32_t append_threads(dump_writer& out, stream_directory& directory, const ucontext_t& crashed,
                             thread_record* threads) {
    // Starts at 1 because write_minidump has already filled threads[0] for the crashed thread.
    // Without scratch memory only that thread is recorded, and there is no module list or maps
    // stream.
    std::uint32_t thread_count = 1;
    scratch_memory scratch;
    if (scratch.data() == nullptr)
        return thread_count;
    // Quarters of the scratch memory: the maps text; the other threads'
    // snapshots; a copy of the maps split into lines; the module table.
    char* const text_area = scratch.data();
    // The snapshots are constructed in the second quarter, and the static_assert below keeps them
    // inside it.
    auto* const snapshots = new (scratch.data() + scratch_size / 4) thread_snapshot[max_other_threads];
    char* const line_area = scratch.data() + scratch_size / 2;
    auto* const spans = reinterpret_cast<module_span*>(scratch.data() + 3 * (scratch_size / 4));
    static_assert(sizeof(thread_snapshot) * max_other_threads <= scratch_size / 4);

    // The others are stopped first, so that their stacks hold still while copied.
    const unsigned asked = capture_thread_snapshots(snapshots, max_other_threads);
    const maps_text maps(text_area, scratch_size / 4);
    append_thread_stack(out, maps, line_area, crashed, threads[0]);
    // Only snapshots that recorded() accepts get a record, each with its own appended context and
    // its snapshot's thread id.
    for (unsigned i = 0; i < asked; ++i) {
        if (!recorded(snapshots[i]))
            continue;
        thread_record& record = threads[thread_count++];
        record = thread_record{};
        record.id = static_cast<std::uint32_t>(snapshots[i].thread_id);
        unsigned char other_context[context_amd64_size];
        fill_context(snapshots[i].context, other_context);
        record.context = location{sizeof other_context, out.append(other_context, sizeof other_context)};
        append_thread_stack(out, maps, line_area, snapshots[i].context, record);
    }
    // The stopped threads are released once their stacks are in the file, before the module list,
    // which does not need them.
    release_thread_snapshots();
    // The module list and the maps stream are written here because the scratch memory they use is
    // unmapped when this function returns.
    directory.add(stream_module_list, append_module_list(out, maps, line_area, spans));
    directory.add(stream_linux_maps,
                  location{static_cast<std::uint32_t>(maps.size()), out.append(maps.text(), maps.size())});
    return thread_count;
}

// The thread list, and the memory list of the stacks that were copied.
void append_thread_and_memory_lists(dump_writer& out, stream_directory& directory, const thread_record* threads,
                                    std::uint32_t thread_count) {
    // Each list is a 32-bit count followed by its entries. A thread whose stack was not copied is
    // in the thread list but not in the memory list.
    const std::uint32_t thread_list = out.append(&thread_count, sizeof thread_count);
    out.append(threads, thread_count * sizeof(thread_record));
    directory.add(stream_thread_list,
                  location{static_cast<std::uint32_t>(sizeof thread_count + thread_count * sizeof(thread_record)),
                           thread_list});

    memory_descriptor stacks[1 + max_other_threads];
    std::uint32_t memory_count = 0;
    for (std::uint32_t i = 0; i < thread_count; ++i)
        if (threads[i].stack.memory.size != 0)
            stacks[memory_count++] = threads[i].stack;
    const std::uint32_t memory_list = out.append(&memory_count, sizeof memory_count);
    out.append(stacks, memory_count * sizeof(memory_descriptor));
    directory.add(stream_memory_list,
                  location{static_cast<std::uint32_t>(sizeof memory_count + memory_count * sizeof(memory_descriptor)),
                           memory_list});
}

// The exception (what ended us, where) and what the system tells of the process.
void append_exception_and_process(dump_writer& out, stream_directory& directory, const crash_context& crash,
                                  std::uint32_t thread_id, location context_location) {
    exception_stream exception{};
    exception.thread_id = thread_id;
    // The code is the raw signal number and the flags carry si_code. Without siginfo, the flags
    // and address stay zero.
    exception.code = static_cast<std::uint32_t>(crash.signal_number);
    if (crash.info != nullptr) {
        exception.flags = static_cast<std::uint32_t>(crash.info->si_code);
        exception.address = reinterpret_cast<std::uintptr_t>(crash.info->si_addr);
    }
    exception.context = context_location;
    directory.add(stream_exception, location{sizeof exception, out.append(&exception, sizeof exception)});

    // Only the process id is filled in, as the flag says.
    const misc_info misc{sizeof(misc_info), misc_info_has_process_id, static_cast<std::uint32_t>(::getpid()), 0, 0, 0};
    directory.add(stream_misc_info, location{sizeof misc, out.append(&misc, sizeof misc)});
    // Each file becomes its own stream; an unreadable file gets an empty location but still an
    // entry.
    directory.add(stream_linux_proc_status, out.append_file("/proc/self/status"));
    directory.add(stream_linux_command_line, out.append_file("/proc/self/cmdline"));
    directory.add(stream_linux_auxv, out.append_file("/proc/self/auxv"));
    directory.add(stream_linux_lsb_release, out.append_file("/etc/os-release"));
}

// The header and the directory, at the start that was kept free for them.
void write_header_and_directory(dump_writer& out, const stream_directory& directory) {
    // The directory goes right after the header, in the space write_minidump reserved. The time
    // stamp is cut to 32 bits.
    header head{};
    head.signature = signature_mdmp;
    head.version = format_version;
    head.stream_count = directory.count;
    head.directory_rva = sizeof head;
    head.time_stamp = static_cast<std::uint32_t>(::time(nullptr));
    out.write_at(0, &head, sizeof head);
    out.write_at(sizeof head, directory.entries, directory.count * sizeof(directory_entry));
}

}  // namespace

bool write_minidump(const char* path, const crash_context& crash) noexcept {
    // Without a machine context there are no registers to record, so nothing is written. The
    // crashed thread's context is appended before append_threads so that threads[0] can point at
    // it, and the exception stream reuses that same location.
    if (crash.context == nullptr)
        return false;
    make_parent_folders(path);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    dump_writer out(fd);
    stream_directory directory;
    out.reserve(static_cast<std::uint32_t>(sizeof(header) + sizeof directory.entries));
    directory.add(stream_system_info, location{sizeof(system_info), append_system_info(out)});

    const auto thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    unsigned char context[context_amd64_size];
    fill_context(*crash.context, context);
    const location context_location{sizeof context, out.append(context, sizeof context)};

    thread_record threads[1 + max_other_threads];
    threads[0] = thread_record{};
    threads[0].id = thread_id;
    threads[0].context = context_location;
    const std::uint32_t thread_count = append_threads(out, directory, *crash.context, threads);
    append_thread_and_memory_lists(out, directory, threads, thread_count);
    append_exception_and_process(out, directory, crash, thread_id, context_location);
    write_header_and_directory(out, directory);
    // close runs even after a failed write, and the result is true only if every write and the
    // close succeeded.
    const bool written = !out.failed();
    return ::close(fd) == 0 && written;
}

}  // namespace quelno::debug
