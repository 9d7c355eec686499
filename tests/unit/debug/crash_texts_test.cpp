// What a crash report says: exception descriptions, build numbers, report file
// names, stack line layouts and which frames are printed.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quelno/debug/build_number.h"
#include "quelno/debug/call_stack.h"
#include "quelno/debug/exception_description.h"
#include "quelno/debug/report.h"
#include "updater/debug_engine.h"

namespace {

using namespace quelno::debug;

// overflow selects the stack-overflow reading of a fault that would otherwise be an access
// violation, as the SIGSEGV cases below show.
std::string description_of(int signal_number, int code, bool overflow = false) {
    return exception_description(exception_code_for(signal_number, code, overflow));
}

// Some mappings are checked in full, others only by prefix: rfind(prefix, 0) returns 0 only when
// the text starts with the prefix. A code passed straight to exception_description without a
// signal is looked up as it stands, and an unknown one gives "<no description>".
TEST(exception_description, comes_from_the_signal_and_its_code) {
    EXPECT_EQ(description_of(SIGSEGV, SEGV_MAPERR),
              "ACCESS_VIOLATION : The thread attempts to read from or write to a virtual address for which it does "
              "not have access.");
    EXPECT_EQ(description_of(SIGSEGV, SEGV_MAPERR, true), "STACK_OVERFLOW : The thread uses up its stack.");
    EXPECT_EQ(description_of(SIGBUS, BUS_ADRERR).rfind("ACCESS_VIOLATION : ", 0), 0u);
    EXPECT_EQ(description_of(SIGBUS, BUS_ADRALN).rfind("DATATYPE_MISALIGNMENT : ", 0), 0u);
    EXPECT_EQ(description_of(SIGILL, ILL_ILLOPC), "ILLEGAL_INSTRUCTION : The thread tries to execute an invalid instruction.");
    EXPECT_EQ(description_of(SIGILL, ILL_PRVOPC).rfind("PRIV_INSTRUCTION : ", 0), 0u);
    EXPECT_EQ(description_of(SIGFPE, FPE_INTDIV),
              "INT_DIVIDE_BY_ZERO : The thread attempts to divide an integer value by an integer divisor of 0 (zero).");
    EXPECT_EQ(description_of(SIGFPE, FPE_INTOVF).rfind("INT_OVERFLOW : ", 0), 0u);
    EXPECT_EQ(description_of(SIGFPE, FPE_FLTDIV).rfind("FLT_DIVIDE_BY_ZERO : ", 0), 0u);
    EXPECT_EQ(description_of(SIGFPE, FPE_FLTOVF).rfind("FLT_OVERFLOW : ", 0), 0u);
    EXPECT_EQ(description_of(SIGFPE, FPE_FLTUND).rfind("FLT_UNDERFLOW : ", 0), 0u);
    EXPECT_EQ(description_of(SIGFPE, FPE_FLTRES).rfind("FLT_INEXACT_RESULT : ", 0), 0u);
    EXPECT_EQ(description_of(SIGFPE, FPE_FLTINV).rfind("FLT_INVALID_OPERATION : ", 0), 0u);
    // The trap after a failed check, an abort and a termination request end in a breakpoint.
    EXPECT_EQ(description_of(SIGTRAP, SI_KERNEL), "BREAKPOINT : A breakpoint is encountered.");
    EXPECT_EQ(description_of(SIGABRT, SI_TKILL), "BREAKPOINT : A breakpoint is encountered.");
    EXPECT_EQ(std::string(exception_description(0x12345678)), "<no description>");
    EXPECT_EQ(std::string(exception_description(0xC000008C)),
              "ARRAY_BOUNDS_EXCEEDED : The thread attempts to access an array element that is out of bounds, \r\nand "
              "the underlying hardware supports bounds checking.");
}

// From these cases the window is below the stack pointer and includes it: 60000 bytes down counts,
// 70000 does not, and anything above it does not either.
TEST(exception_description, a_fault_just_below_the_stack_pointer_is_a_stack_overflow) {
    const std::uintptr_t sp = 0x7ffc00010000;
    EXPECT_TRUE(fault_near_stack_pointer(sp - 8, sp));      // the return address of a call
    EXPECT_TRUE(fault_near_stack_pointer(sp, sp));
    EXPECT_TRUE(fault_near_stack_pointer(sp - 60000, sp));  // a large frame
    EXPECT_FALSE(fault_near_stack_pointer(sp - 70000, sp));
    EXPECT_FALSE(fault_near_stack_pointer(sp + 4096, sp));  // above it is the stack in use
    EXPECT_FALSE(fault_near_stack_pointer(0, sp));          // a null pointer is not
}

// The days from 6 January 2012 to a compiler's date text ("Mmm dd yyyy"), by
// the standard library's calendar rather than the module's own count.
int days_since_6_january_2012(const char* date) {
    // Each month takes three letters, so the offset divided by 3, plus 1, is its number: "Dec" is
    // found at 33, and 33 / 3 + 1 = 12.
    const std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto month = static_cast<unsigned>(months.find(std::string_view(date, 3)) / 3 + 1);
    // In __DATE__ the day starts at offset 4 and may be space-padded, as in "Jan  6 2012"; atoi
    // skips that space. The year starts at offset 7.
    const auto day = static_cast<unsigned>(std::atoi(date + 4));
    const int year = std::atoi(date + 7);
    const std::chrono::year_month_day when{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    const std::chrono::year_month_day first{std::chrono::year(2012), std::chrono::January, std::chrono::day(6)};
    // sys_days turns each date into a day count, so the difference is in days: "Jan  6 2012" gives
    // 0.
    return static_cast<int>((std::chrono::sys_days(when) - std::chrono::sys_days(first)).count());
}

// Worked: 2012 is a leap year of 366 days, and 6 January 2013 to 19 December 2013 is 347 more, so
// 713. For 1 March 2012 it is 26 days to 1 February plus 29, so 55. The fingerprint is used only
// as "Build" followed by a number; "Nightly 1234" falls back to the date.
TEST(build_number, counts_days_from_6_january_2012_or_takes_the_fingerprint) {
    EXPECT_EQ(build_number_from(unfingerprinted_text, "Dec 19 2013"), 713);
    EXPECT_EQ(build_number_from(unfingerprinted_text, "Jan  6 2012"), 0);
    EXPECT_EQ(build_number_from(unfingerprinted_text, "Mar  1 2012"), 55);  // past 29 February 2012
    EXPECT_EQ(build_number_from("Build 1234", "Dec 19 2013"), 1234);
    EXPECT_EQ(build_number_from("Build 1234 (nightly)", "Dec 19 2013"), 1234);
    EXPECT_EQ(build_number_from("Nightly 1234", "Dec 19 2013"), 713);
    // An unknown month counts no months: 19 January 2013, 366 + 13 days on.
    EXPECT_EQ(build_number_from(nullptr, "Foo 19 2013"), 379);
    // The arguments read as day, month, year, as the February differences show; 1 January of year
    // 1 is day 0.
    EXPECT_EQ(day_count(1, 1, 1), 0);
    EXPECT_EQ(day_count(1, 3, 2000) - day_count(1, 2, 2000), 29);  // 2000 is a leap year
    EXPECT_EQ(day_count(1, 3, 1900) - day_count(1, 2, 1900), 28);  // 1900 is not
}

// The test binary carries no fingerprint, so its build number must equal the days from 6 January
// 2012 to its own compile date, worked out independently by the helper above.
TEST(build_number, an_unfingerprinted_build_says_so_and_counts_from_its_date) {
    char fingerprint[64];
    build_fingerprint(fingerprint, sizeof fingerprint);
    EXPECT_STREQ(fingerprint, unfingerprinted_text);
    EXPECT_EQ(build_number(), days_since_6_january_2012(__DATE__)) << __DATE__;
}

// The layout is folder/app-#build_yymmdd-hhmmss plus the extension; a non-empty tag goes after the
// build number with an underscore, and an empty application name drops the "app-" part.
TEST(report_file_name, application_build_and_time_then_the_extension) {
    const report_time time{2014, 3, 3, 9, 5, 7, 0};
    char name[260];
    brennamor_updater::format_report_file_name(name, sizeof name, "/data/brennamor", "brennamor_updater", 713, time,
                                               "", ".log");
    EXPECT_STREQ(name, "/data/brennamor/brennamor_updater-#713_140303-090507.log");
    brennamor_updater::format_report_file_name(name, sizeof name, "/data/brennamor", "brennamor_updater", 713,
                                               report_time{2014, 2, 19, 15, 30, 12, 0}, "", ".dmp");
    EXPECT_STREQ(name, "/data/brennamor/brennamor_updater-#713_140219-153012.dmp");
    brennamor_updater::format_report_file_name(name, sizeof name, "/d", "", 1234, time, "", ".log");
    EXPECT_STREQ(name, "/d/#1234_140303-090507.log");
    brennamor_updater::format_report_file_name(name, sizeof name, "/d", "app", 7, time, "retry", ".log");
    EXPECT_STREQ(name, "/d/app-#7_retry_140303-090507.log");
    // A name longer than the buffer is cut, never overrun.
    char small[16];
    // With 16 bytes the name is cut to 15 characters and a terminator.
    brennamor_updater::format_report_file_name(small, sizeof small, "/data/brennamor", "brennamor_updater", 713, time,
                                               "", ".log");
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

// The address uses more than 32 bits, so the tests below can show that only its low 32 bits,
// 0x12345678, are printed.
frame_symbol frame_with_line() {
    frame_symbol frame;
    frame.file = "updater/self_test.cpp";
    frame.line = 22;
    frame.function = "crash()";
    frame.module = "brennamor_updater";
    frame.address = 0x7f0012345678;
    return frame;
}

// Columns are padded: the file to 60 characters (21 plus 39), then "(line )", then the function to
// 70 (7 plus 63), then the module to 36 (17 plus 19), then the address as eight hex digits.
TEST(stack_line, with_a_line_number_names_file_line_function_module_and_address) {
    frame_symbol frame = frame_with_line();
    char line[1024];
    format_stack_line(line, sizeof line, frame);
    EXPECT_EQ(std::string(line), std::string("updater/self_test.cpp") + std::string(39, ' ') + "(22 ) : crash()" +
                                     std::string(63, ' ') + " : brennamor_updater" + std::string(19, ' ') +
                                     " : 0x12345678");
}

// Without a line the module takes the first 60-character column, seven spaces follow in place of
// the line, the function is padded to 70 and the address is zero-padded to eight digits; a frame
// with nothing set prints "?" for its fields.
TEST(stack_line, without_a_line_number_names_module_function_and_address) {
    frame_symbol frame;
    frame.module = "libc.so.6";
    frame.function = "abort";
    frame.address = 0x1234;
    char line[1024];
    format_stack_line(line, sizeof line, frame);
    EXPECT_EQ(std::string(line),
              "libc.so.6" + std::string(51, ' ') + "       : abort" + std::string(65, ' ') + " : 0x00001234");
    frame_symbol unknown;
    format_stack_line(line, sizeof line, unknown);
    EXPECT_EQ(std::string(line).find("?"), 0u);
    EXPECT_NE(std::string(line).find(" : ?"), std::string::npos);
    // Cut to the buffer.
    char small[8];
    // The return value is the length written, here the 7 characters that fit with the terminator
    // in 8 bytes.
    EXPECT_EQ(format_stack_line(small, sizeof small, frame), sizeof small - 1);
}

// The position part is appended after the address, so the line without it must be an exact prefix
// of the line with it.
TEST(stack_line, a_position_follows_the_address_and_leaves_the_line_before_it_unchanged) {
    frame_symbol frame = frame_with_line();
    char plain[1024];
    format_stack_line(plain, sizeof plain, frame);
    frame.has_position = true;
    frame.build_id = "0badc0de";
    frame.offset = 0x1a2b3;
    char line[1024];
    format_stack_line(line, sizeof line, frame);
    EXPECT_EQ(std::string(line), std::string(plain) + " : module=brennamor_updater build_id=0badc0de offset=0x1a2b3");
    // A missing module or build id prints "?", and an inlined frame adds " inlined"; with line -1
    // the line layout changes, so only the text from the address onwards is compared.
    frame.inlined = true;
    frame.build_id = nullptr;
    frame.module = nullptr;
    frame.line = -1;
    format_stack_line(line, sizeof line, frame);
    EXPECT_EQ(std::string(line).substr(std::string(line).find(" : 0x12345678")),
              " : 0x12345678 : module=? build_id=? offset=0x1a2b3 inlined");
    // Cut to the buffer however long the position makes it.
    char small[100];
    // Even with the long position suffix the line is cut to 99 characters plus a terminator.
    EXPECT_EQ(format_stack_line(small, sizeof small, frame), sizeof small - 1);
}

TEST(stack_line, return_addresses_are_looked_up_inside_their_call_and_a_crash_address_as_it_is) {
    // A return address points past its call, so one is subtracted to look up the call itself:
    // 0x1000 becomes 0xFFF. A crash address is taken as it is, and 0 stays 0 rather than wrapping.
    EXPECT_EQ(quelno::debug::symbol_lookup_address(0x1000, false), 0xFFFu);
    EXPECT_EQ(quelno::debug::symbol_lookup_address(0x1000, true), 0x1000u);
    EXPECT_EQ(quelno::debug::symbol_lookup_address(0, false), 0u);
}

// Bit i of printed records whether frame i is printed: skipping 1 innermost and 2 outermost frames
// of 5 leaves indices 1 and 2, so 0b00110. When the two skips cover every frame of 3, none is
// printed.
TEST(stack_line, skip_rules_leave_out_innermost_and_outermost_frames) {
    // 5 frames, index 0 the innermost.
    unsigned printed = 0;
    for (unsigned i = 0; i < 5; ++i)
        printed |= frame_is_printed(i, 5, 1, 2) ? 1u << i : 0u;
    EXPECT_EQ(printed, 0b00110u);
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_TRUE(frame_is_printed(i, 5, 0, 0));
    EXPECT_FALSE(frame_is_printed(0, 3, 2, 2));
    EXPECT_FALSE(frame_is_printed(2, 3, 2, 2));
}

// The first argument wins whenever it is non-null, even when empty, so an empty environment value
// turns uploads off; only null falls back to the built-in address.
TEST(crash_upload_address, the_environment_overrides_the_built_in_address_even_when_empty) {
    EXPECT_STREQ(brennamor_updater::crash_upload_address_for(nullptr, "reports.example:8080").host, "reports.example");
    EXPECT_EQ(brennamor_updater::crash_upload_address_for(nullptr, "reports.example:8080").port, 8080);
    EXPECT_STREQ(brennamor_updater::crash_upload_address_for("127.0.0.1:9", "reports.example").host, "127.0.0.1");
    EXPECT_STREQ(brennamor_updater::crash_upload_address_for("", "reports.example").host, "");
    EXPECT_STREQ(brennamor_updater::crash_upload_address_for(nullptr, "").host, "");
}

// The port defaults to 80; an empty or non-numeric port, one above 65535, an empty host or an
// empty text each leave the host empty, and so does an 80-character host.
TEST(crash_upload_address, host_and_optional_port) {
    auto address = brennamor_updater::crash_upload_address_from("127.0.0.1:8080");
    EXPECT_STREQ(address.host, "127.0.0.1");
    EXPECT_EQ(address.port, 8080);
    address = brennamor_updater::crash_upload_address_from("reports.example");
    EXPECT_STREQ(address.host, "reports.example");
    EXPECT_EQ(address.port, 80);
    for (const char* bad : {"127.0.0.1:", "127.0.0.1:70000", ":80", "host:8x", ""}) {
        address = brennamor_updater::crash_upload_address_from(bad);
        EXPECT_STREQ(address.host, "") << bad;
    }
    EXPECT_STREQ(brennamor_updater::crash_upload_address_from(nullptr).host, "");
    EXPECT_STREQ(brennamor_updater::crash_upload_address_from(std::string(80, 'h').c_str()).host, "");
}

}  // namespace

namespace {

// Only raw error lines on the "stack" channel are kept, so other logging cannot change the counts
// checked below.
std::vector<std::string> g_stack_lines;
void capture_stack_line(const char* channel, bool is_error, bool raw, const char* text) {
    if (std::string(channel) == "stack" && is_error && raw)
        g_stack_lines.emplace_back(text);
}

// noinline keeps both as real functions of their own, so their addresses can stand for distinct
// frames in the test below.
__attribute__((noinline)) void first_marker_function() { __asm__ volatile(""); }
__attribute__((noinline)) void second_marker_function() { __asm__ volatile(""); }

// The frames are given innermost first and end at nullptr; the lines come out outermost first, so
// getpid prints first and first_marker_function last. Each address is compared by its low 32 bits
// as eight hex digits, the same form the stack line prints.
TEST(stack_line, given_return_addresses_print_outermost_first_within_the_skip_rules) {
    // Without a symbolizer process the names come from the dynamic symbol
    // table; these test functions are not in it, but the module is.
    quelno::debug::log_callback.store(capture_stack_line);
    const void* const frames[] = {reinterpret_cast<const void*>(&first_marker_function),
                                  reinterpret_cast<const void*>(&second_marker_function),
                                  reinterpret_cast<const void*>(&::getpid), nullptr};
    g_stack_lines.clear();
    print_call_stack("stack", true, 0, 0, nullptr, frames);
    ASSERT_EQ(g_stack_lines.size(), 3u);
    // getpid, the outermost given, comes first and is named with its library.
    EXPECT_EQ(g_stack_lines[0].rfind("libc.so", 0), 0u) << g_stack_lines[0];
    EXPECT_NE(g_stack_lines[0].find("getpid "), std::string::npos) << g_stack_lines[0];
    char address[16];
    std::snprintf(address, sizeof address, "0x%08x",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&first_marker_function) & 0xFFFFFFFFu));
    EXPECT_NE(g_stack_lines[2].find(address), std::string::npos) << g_stack_lines[2];

    g_stack_lines.clear();
    // Skipping one frame at each end leaves only the middle one, second_marker_function; skipping
    // two at each end leaves nothing.
    print_call_stack("stack", true, 1, 1, nullptr, frames);
    ASSERT_EQ(g_stack_lines.size(), 1u);
    std::snprintf(address, sizeof address, "0x%08x",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&second_marker_function) & 0xFFFFFFFFu));
    EXPECT_NE(g_stack_lines[0].find(address), std::string::npos) << g_stack_lines[0];

    g_stack_lines.clear();
    print_call_stack("stack", true, 2, 2, nullptr, frames);
    EXPECT_TRUE(g_stack_lines.empty());
    // The callback is cleared so later tests are not captured into g_stack_lines.
    quelno::debug::log_callback.store(nullptr);
}

TEST(stack_line, the_callers_own_stack_starts_at_the_caller) {
    quelno::debug::log_callback.store(capture_stack_line);
    g_stack_lines.clear();
    // A null frame list makes the printer walk the calling thread's own stack instead.
    print_call_stack("stack", true, 0, 0, nullptr, nullptr);
    quelno::debug::log_callback.store(nullptr);
    ASSERT_FALSE(g_stack_lines.empty());
    // The innermost line (printed last) is this test's body, not the printer.
    EXPECT_EQ(g_stack_lines.back().find("print_call_stack"), std::string::npos) << g_stack_lines.back();
    for (const std::string& line : g_stack_lines)
        EXPECT_EQ(line.find("backtrace"), std::string::npos) << line;
}

}  // namespace
