/*
 * Parses a minidump held whole in memory into the minidump struct. The header leads to a stream
 * directory, and each entry's type picks the parser for its stream. Every read goes through
 * dump_file, which checks offset and length against the file before copying, so a damaged count or
 * offset becomes an error text. Module, thread and memory lists share read_list, and strings,
 * registers and build ids are read from offsets that the records give. read_word later serves
 * 8-byte reads from the copied memory ranges.
 */
#include "minidump_reader.h"

#include <cstring>

#include "quelno/debug/minidump_format.h"
#include "quelno/debug/module_position.h"

namespace bpk {

namespace {

namespace format = quelno::debug::minidump_format;

// A bounded view of the file: reads fail instead of running past its end.
class dump_file {
public:
    // Keeps a reference, not a copy, so the string passed in must outlive the view. slice copies
    // out every part the minidump keeps.
    explicit dump_file(const std::string& bytes) : m_bytes(bytes) {}

    std::uint64_t size() const { return m_bytes.size(); }
    // Written as size <= total - offset so that offset + size is never formed and cannot wrap.
    // Example: in a 100-byte file, holds(90, 20) compares 20 with 10 and fails, while holds(100,
    // 0) succeeds.
    bool holds(std::uint64_t offset, std::uint64_t size) const {
        return offset <= m_bytes.size() && size <= m_bytes.size() - offset;
    }
    template <typename T>
    bool read(std::uint64_t offset, T& value) const {
        if (!holds(offset, sizeof value))
            return false;
        std::memcpy(&value, m_bytes.data() + offset, sizeof value);
        return true;
    }
    // A counted list of records: the count, then count records, all inside where.
    template <typename T>
    bool read_list(const format::location& where, std::vector<T>& records, std::uint32_t limit) const {
        std::uint32_t count = 0;
        // The division avoids multiplying count by the record size. Example: a 100-byte location
        // of 24-byte records leaves 96 bytes after the count, room for 4, so a count of 5 fails.
        if (where.size < sizeof count || !holds(where.rva, where.size) || !read(where.rva, count) ||
            count > limit || (where.size - sizeof count) / sizeof(T) < count)
            return false;
        records.resize(count);
        // The results of these reads are not checked: the test above already proved that every
        // record lies inside where, and where lies inside the file.
        for (std::uint32_t i = 0; i < count; ++i)
            read(where.rva + sizeof count + std::uint64_t{i} * sizeof(T), records[i]);
        return true;
    }
    // A length in bytes, then UTF-16 units; kept as UTF-8 for ASCII, '?' otherwise.
    bool read_string(std::uint32_t rva, std::string& text) const {
        std::uint32_t length = 0;
        // length counts bytes, so an odd value cannot be whole UTF-16 units and is rejected.
        if (!read(rva, length) || length % 2 != 0 || !holds(std::uint64_t{rva} + 4, length))
            return false;
        text.clear();
        for (std::uint32_t i = 0; i < length; i += 2) {
            std::uint16_t unit = 0;
            read(std::uint64_t{rva} + 4 + i, unit);
            // Each unit below 0x80 becomes one byte. Any other unit becomes one '?', and that
            // includes each half of a surrogate pair, so "é" reads as "?".
            text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        return true;
    }
    std::string slice(const format::location& where) const { return m_bytes.substr(where.rva, where.size); }

private:
    const std::string& m_bytes;
};

constexpr std::uint32_t max_records = 1u << 16;

bool read_registers(const dump_file& file, const format::location& context, dump_thread& thread) {
    // The context must reach past all 17 eight-byte integer registers. If it is shorter,
    // read_minidump still keeps the thread, with has_registers left false.
    if (context.size < format::context_amd64_integer_offset + 8 * dump_register_count ||
        !file.holds(context.rva, context.size))
        return false;
    for (unsigned i = 0; i < dump_register_count; ++i)
        file.read(context.rva + format::context_amd64_integer_offset + 8 * i, thread.registers[i]);
    thread.has_registers = true;
    return true;
}

bool read_modules(const dump_file& file, const format::location& where, minidump& dump, std::string& error) {
    std::vector<format::module_record> records;
    if (!file.read_list(where, records, max_records)) {
        error = "its module list runs past its end";
        return false;
    }
    for (const format::module_record& record : records) {
        dump_module module;
        module.base = record.base;
        module.size = record.size;
        if (!file.read_string(record.name_rva, module.path)) {
            error = "a module's name runs past its end";
            return false;
        }
        std::uint32_t signature = 0;
        const std::uint32_t id_size = record.codeview.size;
        // The CodeView record must begin with the 4-byte ELF build-id signature and hold at least
        // one byte after it. Any other record leaves build_id empty.
        if (id_size > 4 && file.holds(record.codeview.rva, id_size) && file.read(record.codeview.rva, signature) &&
            signature == format::codeview_elf_build_id) {
            // The bytes after the signature are the id itself. hex_text writes them as hex into a
            // buffer sized for the longest id plus a terminator.
            const std::string id = file.slice(format::location{id_size - 4, record.codeview.rva + 4});
            char hex[2 * quelno::debug::max_build_id_bytes + 1];
            quelno::debug::hex_text(reinterpret_cast<const unsigned char*>(id.data()), id.size(), hex, sizeof hex);
            module.build_id = hex;
        }
        dump.modules.push_back(module);
    }
    return true;
}

}  // namespace

// Returns from the first range that holds all 8 bytes. A word split across two adjacent ranges is
// not found.
bool minidump::read_word(std::uint64_t address, std::uint64_t& value) const {
    for (const dump_memory& range : memory) {
        // The first two tests keep the subtractions from wrapping. Example: a 16-byte range at
        // 0x1000 serves 0x1008, which has 8 bytes left, but skips 0x1009, which has 7.
        if (address < range.start || address - range.start > range.bytes.size() ||
            range.bytes.size() - (address - range.start) < sizeof value)
            continue;
        std::memcpy(&value, range.bytes.data() + (address - range.start), sizeof value);
        return true;
    }
    return false;
}

bool looks_like_minidump(const std::string& bytes) { return bytes.compare(0, 4, "MDMP") == 0; }

bool read_minidump(const std::string& bytes, minidump& dump, std::string& error) {
    const dump_file file(bytes);
    format::header head{};
    if (!file.read(0, head) || head.signature != format::signature_mdmp) {
        error = "not a minidump";
        return false;
    }
    // Capping the directory at 256 entries bounds the loop. The product is formed in 64 bits, so
    // it cannot wrap before holds checks it.
    if (head.stream_count > 256 || !file.holds(head.directory_rva, std::uint64_t{head.stream_count} *
                                                                         sizeof(format::directory_entry))) {
        error = "its stream directory runs past its end";
        return false;
    }
    bool have_threads = false, have_memory = false;
    std::uint64_t memory_bytes = 0;
    for (std::uint32_t i = 0; i < head.stream_count; ++i) {
        format::directory_entry entry{};
        file.read(head.directory_rva + std::uint64_t{i} * sizeof entry, entry);
        // Every stream is bounds-checked, including types this reader does not parse.
        if (!file.holds(entry.where.rva, entry.where.size)) {
            error = "a stream runs past its end";
            return false;
        }
        if (entry.type == format::stream_module_list && !read_modules(file, entry.where, dump, error))
            return false;
        // One list of each kind: lists that repeat each other would copy the file many times over.
        if (entry.type == format::stream_thread_list) {
            std::vector<format::thread_record> records;
            // An empty list also fails, so a successful read always has at least one thread.
            if (have_threads || !file.read_list(entry.where, records, max_records) || records.empty()) {
                error = have_threads ? "it has two thread lists" : "its thread list runs past its end or is empty";
                return false;
            }
            for (const format::thread_record& record : records) {
                dump_thread thread;
                thread.id = record.id;
                read_registers(file, record.context, thread);
                dump.threads.push_back(thread);
            }
            have_threads = true;
        }
        if (entry.type == format::stream_memory_list) {
            std::vector<format::memory_descriptor> ranges;
            if (have_memory || !file.read_list(entry.where, ranges, max_records)) {
                error = have_memory ? "it has two memory lists" : "its memory list runs past its end";
                return false;
            }
            have_memory = true;
            for (const format::memory_descriptor& range : ranges) {
                if (!file.holds(range.memory.rva, range.memory.size)) {
                    error = "a memory range runs past its end";
                    return false;
                }
                // Ranges of one dump do not share bytes: together they fit in the file.
                memory_bytes += range.memory.size;
                // Example: in a 100-byte file, two ranges that each name the same 60 bytes total
                // 120 and fail.
                if (memory_bytes > file.size()) {
                    error = "its memory ranges overlap";
                    return false;
                }
                dump.memory.push_back(dump_memory{range.start, file.slice(range.memory)});
            }
        }
        if (entry.type == format::stream_exception) {
            format::exception_stream exception{};
            // The read alone passes whenever the record fits in the file. The size check also
            // requires the stream's own declared size to cover it.
            if (!file.read(entry.where.rva, exception) || entry.where.size < sizeof exception) {
                error = "its exception record is cut short";
                return false;
            }
            dump.crashed_thread = exception.thread_id;
            dump.signal_number = exception.code;
        }
        if (entry.type == format::stream_misc_info) {
            format::misc_info misc{};
            // A short misc_info stream is ignored rather than treated as an error, and process_id
            // stays 0.
            if (file.read(entry.where.rva, misc) && entry.where.size >= sizeof misc)
                dump.process_id = misc.process_id;
        }
    }
    // Streams may come in any order, so a missing thread list can only be detected after the whole
    // directory is read.
    if (!have_threads) {
        error = "it has no thread list";
        return false;
    }
    return true;
}

}  // namespace bpk
