// Reading back what a crash leaves: stack-line positions, the crash lines of a
// log, minidumps from outside (damaged ones included) and symbol files found by
// build id.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "minidump_reader.h"
#include "quelno/debug/call_stack.h"
#include "quelno/debug/minidump_format.h"
#include "quelno/debug/module_position.h"
#include "report_symbolizer.h"
#include "symbol_files.h"
#include "tests/support/temp_folder.h"
#include "tools/bugtrap/crash_lines.h"

namespace {

namespace fs = std::filesystem;
namespace format = quelno::debug::minidump_format;
using test_support::temp_folder;

// format_stack_line writes into a 2048-character buffer, and the returned string copies it up to
// its terminator.
std::string stack_line(const quelno::debug::frame_symbol& frame) {
    char line[2048];
    quelno::debug::format_stack_line(line, sizeof line, frame);
    return line;
}

TEST(stack_line_position, what_the_crash_path_writes_reads_back_in_both_layouts) {
    quelno::debug::frame_symbol frame;
    frame.file = "/src/updater/self_test.cpp";
    frame.line = 30;
    frame.function = "brennamor_updater::(anonymous namespace)::self_test_access_violation()";
    frame.module = "brennamor updater";  // a blank in the name does not split it
    frame.address = 0x5555deadbeef;
    frame.has_position = true;
    frame.build_id = "3f2a9c";
    frame.offset = 0x4f2a1;
    bpk::stack_line_position position;
    // A line made by the crash path must parse back into its module, build id and offset.
    ASSERT_TRUE(bpk::parse_stack_line_position(stack_line(frame), position));
    EXPECT_EQ(position.module, "brennamor updater");
    EXPECT_EQ(position.build_id, "3f2a9c");
    EXPECT_EQ(position.offset, 0x4f2a1u);
    EXPECT_FALSE(position.inlined);

    // This is the second layout: no line number, no build id, an inlined frame and an all-ones
    // offset. The parser must accept a trailing carriage return, report the missing build id as
    // "?", and still fit a 64-bit offset that uses every bit.
    frame.line = -1;
    frame.build_id = nullptr;
    frame.inlined = true;
    frame.offset = 0xffffffffffffffffu;
    ASSERT_TRUE(bpk::parse_stack_line_position(stack_line(frame) + "\r", position));
    EXPECT_EQ(position.build_id, "?");
    EXPECT_EQ(position.offset, 0xffffffffffffffffu);
    EXPECT_TRUE(position.inlined);
}

TEST(stack_line_position, lines_without_a_position_are_not_stack_lines) {
    quelno::debug::frame_symbol frame;
    frame.function = "main";
    bpk::stack_line_position position;
    // A frame with only a function name has no position, so its line is not a stack line.
    EXPECT_FALSE(bpk::parse_stack_line_position(stack_line(frame), position));
    // Each of these must be refused: an empty line, an error log line without the " : "
    // separators, a build id with non-hex letters, an offset of bare "0x", and an offset of 17 hex
    // digits, which overflows 64 bits.
    for (const char* line : {"", "debug <ERROR>\t[10:00:00.000]\tmodule=x build_id=ab offset=0x1",
                             " : module=x build_id=XYZ offset=0x1", " : module=x build_id=ab offset=0x",
                             " : module=x build_id=ab offset=0x12345678901234567"})
        EXPECT_FALSE(bpk::parse_stack_line_position(line, position)) << line;
}

TEST(report_text, stack_lines_without_symbols_stay_with_a_note_and_other_lines_pass) {
    temp_folder empty;
    // A store over an empty folder finds no symbol files, so every stack line must pass through
    // with a note appended.
    bpk::symbol_store symbols({empty.path()});
    std::istringstream in(
        "application: brennamor_updater\n"
        "x.cpp(12 ) : f() : brennamor_updater : 0x00001234 : module=brennamor_updater build_id=00ff offset=0x1234\n"
        "x.cpp(13 ) : g() : brennamor_updater : 0x00001234 : module=brennamor_updater build_id=00ff offset=0x1234 "
        "inlined\n");
    std::ostringstream out;
    bpk::symbolize_report_text(in, out, symbols);
    const std::string text = out.str();
    // rfind with position 0 matches only at the very start, so this checks that the first line
    // passed through first and unchanged.
    EXPECT_EQ(text.rfind("application: brennamor_updater\n", 0), 0u);
    // Both lines kept whole (the inlined one too: nothing expanded it), each with its note.
    EXPECT_NE(text.find("offset=0x1234  [no symbols for brennamor_updater build id 00ff]\n"), std::string::npos);
    EXPECT_NE(text.find("inlined  [no symbols for brennamor_updater build id 00ff]\n"), std::string::npos);
}

// An error line with a time and an empty message. The tests below use it to open and close a crash
// description block.
const char empty_error[] = "debug <ERROR>\t[10:00:00.000]\t\n";

TEST(crash_lines, the_last_description_block_and_what_follows_are_taken) {
    // The first block, followed by a Description line, is there to show that an earlier block is
    // passed over.
    const std::string first = std::string(empty_error) + "debug <ERROR>\t[10:00:00.000]\tfirst\n" + empty_error;
    const std::string last = std::string(empty_error) + "debug <ERROR>\t[10:00:01.000]\tBREAKPOINT : x\n" +
                             empty_error + "debug <ERROR>\t[10:00:01.000]\t2: No such file or directory\n" +
                             "a.cpp(1  ) : main : m : 0x00000001\n";
    const std::string log = "brennamor_updater <info>\t[10:00:00.000]\tUpdater started\n" + first +
                            "Description   : self test: check\n" + last;
    // log.data() is null-terminated, so std::string(found) runs from the block's start to the
    // log's end.
    const char* found = bugtrap::find_crash_lines(log.data(), log.size());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), last);
}

TEST(crash_lines, lines_that_only_look_like_part_of_a_block_are_not_one) {
    // Each log lacks something a block needs: the log is empty, the closing line is missing, there
    // is no description between the empty lines, the description is under another name than debug,
    // or an error line has no time field.
    const std::vector<std::string> logs = {
        "",
        std::string(empty_error) + "debug <ERROR>\t[10:00:00.000]\tdescription\n",  // the closing line missing
        std::string(empty_error) + empty_error + empty_error,                     // no description
        std::string(empty_error) + "other <ERROR>\t[10:00:00.000]\tdescription\n" + empty_error,
        "debug <ERROR>\tno time field\n" + std::string(empty_error),
    };
    for (const std::string& log : logs)
        EXPECT_EQ(bugtrap::find_crash_lines(log.data(), log.size()), nullptr) << log;
}

TEST(crash_lines, the_report_gets_them_from_the_end_of_a_long_log) {
    temp_folder folder;
    std::string log(600 * 1024, 'x');  // longer than what is read back
    // The block ends in \r\n; the expected output keeps line endings as the log has them.
    log += "\n" + std::string(empty_error) + "debug <ERROR>\t[10:00:00.000]\tSTACK_OVERFLOW : y\r\n" + empty_error +
           "stack line\n";
    const std::string path = folder.make_file("crash.log", log);
    const std::string out_path = folder / "out.txt";
    // write_crash_lines writes into this descriptor, which the test opens and closes itself.
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(bugtrap::write_crash_lines(path.c_str(), fd));
    // A log that does not exist returns false, and the final comparison expects nothing from this
    // call in the file.
    EXPECT_FALSE(bugtrap::write_crash_lines((folder / "missing.log").c_str(), fd));
    ::close(fd);
    // The first empty_error comes right after the run of x characters, so the expected text is the
    // last block through to the end of the log.
    EXPECT_EQ(test_support::read_file(out_path), log.substr(log.find(empty_error)));
}

// ---- minidumps

// A small dump: one module with a build id, one thread with registers and stack.
struct dump_builder {
    // The header's bytes are reserved at offset 0 and filled by finish once the directory's place
    // is known.
    std::string bytes = std::string(sizeof(format::header), '\0');
    // Entries are collected here and written out after every stream.
    std::vector<format::directory_entry> directory;

    // Returns the offset at which the value starts, which is how records and directory entries
    // point at data.
    template <typename T>
    std::uint32_t append(const T& value) {
        return append_bytes(&value, sizeof value);
    }
    std::uint32_t append_bytes(const void* data, std::size_t size) {
        const auto at = static_cast<std::uint32_t>(bytes.size());
        bytes.append(static_cast<const char*>(data), size);
        return at;
    }
    // The directory goes after all streams, so directory_rva is the current size. The header is
    // copied over the reserved bytes last, so finish must come after every stream is added.
    std::string finish() {
        format::header head{};
        head.signature = format::signature_mdmp;
        head.version = format::format_version;
        head.stream_count = static_cast<std::uint32_t>(directory.size());
        head.directory_rva = static_cast<std::uint32_t>(bytes.size());
        for (const auto& entry : directory)
            append(entry);
        std::memcpy(bytes.data(), &head, sizeof head);
        return bytes;
    }
};

// Lays down the raw data first: name, CodeView record, register context and one stack word. Then
// it adds module, thread, memory and exception streams, each list preceded by a count of 1.
std::string small_dump() {
    dump_builder dump;
    const std::string name = "/opt/game/brennamor_updater";
    // Each character is widened to one 16-bit unit, and the name is preceded by its length in
    // bytes. For the 27 characters here, that length is 54.
    std::vector<std::uint16_t> units(name.begin(), name.end());
    const auto name_length = static_cast<std::uint32_t>(units.size() * 2);
    const std::uint32_t name_rva = dump.append(name_length);
    dump.append_bytes(units.data(), name_length);
    // Four signature bytes followed by the id bytes 0xab 0xcd 0xef, which the reader must report
    // as the text abcdef.
    const unsigned char codeview[] = {'L', 'E', 'p', 'B', 0xab, 0xcd, 0xef};
    const std::uint32_t codeview_rva = dump.append_bytes(codeview, sizeof codeview);
    unsigned char context[format::context_amd64_size] = {};
    const std::uint64_t rip = 0x555555554321;
    // The address goes into the 17th 64-bit integer register slot, which the reader exposes as
    // registers[16].
    std::memcpy(context + format::context_amd64_integer_offset + 16 * 8, &rip, 8);
    const std::uint32_t context_rva = dump.append_bytes(context, sizeof context);
    const std::uint64_t stack_word = 0x1122334455667788;
    const std::uint32_t stack_rva = dump.append(stack_word);

    format::module_record module{};
    module.base = 0x555555554000;
    module.size = 0x10000;
    module.name_rva = name_rva;
    module.codeview = format::location{sizeof codeview, codeview_rva};
    const std::uint32_t one = 1;
    const std::uint32_t modules = dump.append(one);
    dump.append(module);
    // A list stream's size is 4 bytes for the count plus one record; its location is {size, rva}.
    dump.directory.push_back({format::stream_module_list, {4 + sizeof module, modules}});

    format::thread_record thread{};
    thread.id = 77;
    // The thread's 8 stack bytes are said to sit at 0x7ffc0000 and point at stack_word.
    thread.stack = format::memory_descriptor{0x7ffc0000, {8, stack_rva}};
    thread.context = format::location{sizeof context, context_rva};
    const std::uint32_t threads = dump.append(one);
    dump.append(thread);
    dump.directory.push_back({format::stream_thread_list, {4 + sizeof thread, threads}});
    // The memory list repeats the stack descriptor so that read_word can find those bytes by
    // address.
    const std::uint32_t memory = dump.append(one);
    dump.append(thread.stack);
    dump.directory.push_back({format::stream_memory_list, {4 + sizeof thread.stack, memory}});
    format::exception_stream exception{};
    exception.thread_id = 77;
    exception.code = 11;
    // The exception names thread 77 and code 11, which the reader reports as the crashed thread
    // and the signal number.
    dump.directory.push_back({format::stream_exception, {sizeof exception, dump.append(exception)}});
    return dump.finish();
}

TEST(minidump_reader, reads_modules_threads_memory_and_the_crashed_thread) {
    bpk::minidump dump;
    std::string error;
    ASSERT_TRUE(bpk::read_minidump(small_dump(), dump, error)) << error;
    ASSERT_EQ(dump.modules.size(), 1u);
    EXPECT_EQ(dump.modules[0].path, "/opt/game/brennamor_updater");
    EXPECT_EQ(dump.modules[0].build_id, "abcdef");
    EXPECT_EQ(dump.modules[0].base, 0x555555554000u);
    ASSERT_EQ(dump.threads.size(), 1u);
    EXPECT_EQ(dump.threads[0].id, 77u);
    EXPECT_EQ(dump.threads[0].registers[16], 0x555555554321u);
    EXPECT_EQ(dump.crashed_thread, 77u);
    EXPECT_EQ(dump.signal_number, 11u);
    std::uint64_t word = 0;
    EXPECT_TRUE(dump.read_word(0x7ffc0000, word));
    EXPECT_EQ(word, 0x1122334455667788u);
    EXPECT_FALSE(dump.read_word(0x7ffc0001, word));  // would run past the recorded range
    // Starts 4 bytes before the recorded range.
    EXPECT_FALSE(dump.read_word(0x7ffbfffc, word));
}

TEST(minidump_reader, a_dump_cut_anywhere_is_refused_with_a_reason) {
    const std::string whole = small_dump();
    // The directory sits at the end: every cut loses part of what it points to.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        bpk::minidump dump;
        std::string error;
        // Every proper prefix, the empty one included, must fail with a non-empty error.
        EXPECT_FALSE(bpk::read_minidump(whole.substr(0, size), dump, error)) << size;
        EXPECT_FALSE(error.empty()) << size;
    }
}

TEST(minidump_reader, counts_and_offsets_past_the_end_are_refused) {
    const std::string whole = small_dump();
    format::header head{};
    std::memcpy(&head, whole.data(), sizeof head);
    // Each directory entry's stream, and the count at its start, made impossible.
    for (std::uint32_t i = 0; i < head.stream_count; ++i) {
        // The directory's entries follow one another from directory_rva.
        const std::size_t entry_at = head.directory_rva + i * sizeof(format::directory_entry);
        format::directory_entry entry{};
        std::memcpy(&entry, whole.data() + entry_at, sizeof entry);
        std::string bad = whole;
        format::directory_entry moved = entry;
        // An offset this close to the top of the 32-bit range puts the stream past the end of the
        // dump.
        moved.where.rva = 0xFFFFFFF0u;
        std::memcpy(bad.data() + entry_at, &moved, sizeof moved);
        bpk::minidump dump;
        std::string error;
        EXPECT_FALSE(bpk::read_minidump(bad, dump, error)) << "stream " << i;
        // The exception stream does not start with a count, so only the moved offset is tried for
        // it.
        if (entry.type == format::stream_exception)
            continue;
        bad = whole;
        // 0x7FFFFFFF records cannot fit in a dump this small.
        const std::uint32_t huge = 0x7FFFFFFF;
        std::memcpy(bad.data() + entry.where.rva, &huge, sizeof huge);
        EXPECT_FALSE(bpk::read_minidump(bad, dump, error)) << "count of stream " << i;
    }
    bpk::minidump dump;
    std::string error;
    // Changing the signature's fourth byte gives the specific error "not a minidump".
    EXPECT_FALSE(bpk::read_minidump("MDMX" + whole.substr(4), dump, error));
    EXPECT_EQ(error, "not a minidump");
}

// ---- notes and symbol files

TEST(build_id_notes, a_note_whose_sizes_run_past_the_notes_ends_the_search) {
    unsigned char notes[64] = {};
    // The header (three 32-bit words, 12 bytes) is followed by the 4-byte name "GNU" with its
    // terminator and the 8-byte id, 24 bytes in all.
    Elf64_Nhdr note{4, 8, NT_GNU_BUILD_ID};
    std::memcpy(notes, &note, sizeof note);
    std::memcpy(notes + sizeof note, "GNU", 4);
    const unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(notes + sizeof note + 4, id, sizeof id);
    unsigned char found[64];
    const std::size_t whole = sizeof note + 4 + sizeof id;
    EXPECT_EQ(quelno::debug::build_id_from_notes(notes, whole, found, sizeof found), 8u);
    EXPECT_EQ(std::memcmp(found, id, 8), 0);
    // One byte short of the whole note finds nothing.
    EXPECT_EQ(quelno::debug::build_id_from_notes(notes, whole - 1, found, sizeof found), 0u);
    // A description size this large runs past the buffer, so the search must end with 0 rather
    // than read beyond it.
    note.n_descsz = 0xFFFFFFF0u;
    std::memcpy(notes, &note, sizeof note);
    EXPECT_EQ(quelno::debug::build_id_from_notes(notes, sizeof notes, found, sizeof found), 0u);
}

// noinline gives the function its own address in this binary's code for the lookup below.
__attribute__((noinline)) int a_function_of_this_binary() { return 7; }

TEST(module_position, names_the_build_id_and_load_bias_of_the_module_holding_an_address) {
    const auto* code = reinterpret_cast<const void*>(&a_function_of_this_binary);
    quelno::debug::module_position position;
    ASSERT_TRUE(quelno::debug::find_module_position(code, position));
    Dl_info info{};
    ASSERT_NE(::dladdr(code, &info), 0);
    // For a position-independent program the bias is where its file starts in memory.
    EXPECT_EQ(position.bias, reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    // The build id found in memory must equal the one file_build_id reads from the executable's
    // file.
    EXPECT_EQ(std::string(position.build_id), bpk::file_build_id(fs::read_symlink("/proc/self/exe").string()));
    // A shared library's address is placed in that library, not in the program.
    quelno::debug::module_position library;
    // dladdr's own address lies in a shared library, so it must be placed in a module with a
    // different bias.
    ASSERT_TRUE(quelno::debug::find_module_position(reinterpret_cast<const void*>(&::dladdr), library));
    EXPECT_NE(library.bias, position.bias);
    // Address 16 lies in no loaded module.
    EXPECT_FALSE(quelno::debug::find_module_position(reinterpret_cast<const void*>(16), library));
}

TEST(symbol_store, finds_a_file_by_build_id_in_either_layout_and_nothing_for_another_id) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string id = bpk::file_build_id(self);
    ASSERT_FALSE(id.empty()) << "the test binary carries a build id";
    temp_folder plain;
    temp_folder laid_out;
    // The plain folder holds a copy two levels deep under an unrelated name, so only a scan of the
    // folder can find it.
    fs::create_directories(fs::path(plain.path()) / "deep" / "er");
    fs::copy_file(self, fs::path(plain.path()) / "deep" / "er" / "any_name");
    fs::create_directories(fs::path(laid_out.path()) / id.substr(0, 2));
    // The laid-out folder uses the id's first two hex characters as a folder and the rest plus
    // ".debug" as the file name.
    fs::copy_file(self, fs::path(laid_out.path()) / id.substr(0, 2) / (id.substr(2) + ".debug"));
    plain.make_file("not_elf", "text");

    bpk::symbol_store by_scan({plain.path()});
    EXPECT_EQ(by_scan.find(id), plain.path() + "/deep/er/any_name");
    EXPECT_EQ(by_scan.find(std::string(id.size(), '0')), "");
    bpk::symbol_store by_layout({laid_out.path()});
    EXPECT_EQ(by_layout.find(id), laid_out.path() + "/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug");
    // A file in the layout whose build id differs is not taken.
    temp_folder wrong;
    fs::create_directories(fs::path(wrong.path()) / "00");
    wrong.make_file("00/" + std::string(38, '0') + ".debug", "not this one");
    bpk::symbol_store mismatched({wrong.path()});
    EXPECT_EQ(mismatched.find(std::string(40, '0')), "");
}

}  // namespace
