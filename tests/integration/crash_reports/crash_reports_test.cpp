// The real binary crashing, each way it can: what it leaves in the log, the
// report files beside it, what the crash reporter collects and sends, and that
// a debugger opens the dump.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_lines.h"

namespace {

using test_support::lines_of;
using test_support::read_file;
using test_support::run_process;
using test_support::temp_folder;
namespace fs = std::filesystem;

// Passed as the updater's pipe argument; the command line built in crash() also adds
// "disable_pipe" after the user name.
const std::string pipe_name = "/nowhere/" + std::string(19, 'p') + "/brennamor";
// Matches the log copy and dump names left in the data folder: group 1 is the build number, groups
// 2 and 3 the yymmdd and hhmmss halves of the stamp, group 4 the extension that tells the two
// files apart.
const std::regex report_name(R"(brennamor_updater-#(\d+)_(\d{6})-(\d{6})\.(log|dmp))");
// Lines of the "debug" channel at ERROR level start with this; description blocks and their empty
// framing lines are found by it.
const std::string description_prefix = "debug <ERROR>\t";


// The text after a line's prefix ("channel <level>\t[time]\t"); the whole line when raw.
std::string text_of(const std::string& line, const std::string& prefix) {
    // A line that does not start with the prefix is returned unchanged, so raw stack lines compare
    // as they stand.
    if (line.rfind(prefix, 0) != 0)
        return line;
    // The search starts past the prefix, so the tab found is the one closing the bracketed time,
    // and the text is what follows it; with no such tab the whole line comes back.
    const std::size_t tab = line.find('\t', prefix.size());
    return tab == std::string::npos ? line : line.substr(tab + 1);
}

// Formats a time as "yymmdd-hhmmss" in local time, the same shape as groups 2 and 3 of a report
// name joined by "-". Every field is zero-padded to a fixed width, so plain string comparison
// orders two stamps in time.
std::string stamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d%02d-%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// The wall clock the report's name is read from. std::time may lag it by a tick
// (it reads the coarse clock), which puts a report made just after a second
// began after a run that "ended" in the second before.
std::time_t precise_now() {
    timespec now{};
    // Only whole seconds are kept, matching the second resolution of the name.
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// One updater run: its exit code, its log split into lines, the report file names it left, and the
// clock just before and after it.
struct crash_run {
    // Stays -1 only if the run never fills it; run_process sets it.
    int exit_code = -1;
    std::vector<std::string> log;
    // Sorted, so for one stem the ".dmp" name comes before the ".log" name; the helpers below rely
    // on index 0 being the dump and 1 the log copy.
    std::vector<std::string> report_files;  // names in the data folder
    std::time_t started = 0;
    std::time_t ended = 0;
};

// Each test gets a fresh home folder; the environment points HOME and the XDG folders into it, so
// the updater's data folder lands under the temporary Documents folder.
struct crash_reports : testing::Test {
    temp_folder home;
    std::string documents = home.make_folder("Documents");
    std::string data_folder = documents + "/brennamor";
    // Tests may append to this before calling crash(), which copies it for each run.
    std::vector<std::string> environment = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/.config",
                                            "XDG_DOCUMENTS_DIR=" + documents};

    // Runs the updater once with a self test chosen by environment and gathers what it left. The
    // log path ties to the "tester" user name on the command line.
    crash_run crash(const std::string& self_test, const std::string& updater = UPDATER_PATH) {
        std::vector<std::string> env = environment;
        env.push_back("BRENNAMOR_UPDATER_SELF_TEST=" + self_test);
        crash_run run;
        // Taken before the process starts, so any report stamp must be at or after it.
        run.started = precise_now();
        run.exit_code = run_process({updater, "copy", pipe_name, documents, "tester", "disable_pipe"}, env);
        run.ended = precise_now();
        run.log = lines_of(read_file(data_folder + "/brennamor_updater_tester.log"));
        std::error_code ec;
        // With the error code overload a missing data folder yields no entries rather than an
        // exception, leaving report_files empty.
        for (const auto& entry : fs::directory_iterator(data_folder, ec))
            if (std::regex_match(entry.path().filename().string(), report_name))
                run.report_files.push_back(entry.path().filename().string());
        // Tests that crash more than once clear the data folder first, since files from an earlier
        // run would still be listed here and break the two-file pairing.
        std::sort(run.report_files.begin(), run.report_files.end());
        return run;
    }

    // A copy of the updater alone in a folder of its own (no crash reporter
    // beside it), fingerprinted with text.
    std::string lone_fingerprinted_updater(const std::string& text) {
        // Calling make_folder("lone") is only done once per test, so the copy goes into a folder
        // holding nothing else.
        const std::string copy = home.make_folder("lone") + "/brennamor_updater";
        fs::copy_file(UPDATER_PATH, copy);
        // bpk's fingerprint stamps the text into the copy; a test fingerprinting "Build 4321" then
        // expects 4321 as the build group in the report names.
        EXPECT_EQ(run_process({BPK_PATH, "fingerprint", copy, text}), 0);
        return copy;
    }
};

// Index of the first line at or after from that contains wanted anywhere; lines.size() when none
// does, so EXPECT_LT against size means found and EXPECT_EQ means absent.
std::size_t find_line(const std::vector<std::string>& lines, const std::string& wanted, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(wanted) != std::string::npos)
            return i;
    return lines.size();
}

// The description between two empty ERROR lines on "debug".
void expect_description_block(const std::vector<std::string>& log, const std::string& description) {
    // Starting at the first line containing the prefix skips earlier lines; when none has it, at
    // is log.size() and the loop below does nothing.
    const std::size_t at = find_line(log, description_prefix);
    std::size_t line = log.size();
    for (std::size_t i = at; i < log.size(); ++i)
        if (log[i].rfind(description_prefix, 0) == 0 && text_of(log[i], description_prefix) == description) {
            line = i;
            break;
        }
    ASSERT_LT(line, log.size()) << "no description line: " << description;
    // Needed before reading log[line - 1]; together with the next assertion both neighbours exist.
    ASSERT_GE(line, 1u);
    ASSERT_LT(line + 1, log.size());
    // The line before must itself be a debug ERROR line with empty text; the line after is only
    // checked for empty text.
    EXPECT_EQ(log[line - 1].rfind(description_prefix, 0), 0u);
    EXPECT_EQ(text_of(log[line - 1], description_prefix), "");
    EXPECT_EQ(text_of(log[line + 1], description_prefix), "");
}

// The log copy and the dump, with one stem, a time within the run, and the build number.
void expect_report_files(const crash_run& run, const std::string& data_folder, const std::string& build) {
    // Exactly two names: with sorting, a dump and a log copy of one stem.
    ASSERT_EQ(run.report_files.size(), 2u);
    std::smatch dump;
    std::smatch log;
    ASSERT_TRUE(std::regex_match(run.report_files[0], dump, report_name));
    ASSERT_TRUE(std::regex_match(run.report_files[1], log, report_name));
    EXPECT_EQ(dump[4].str(), "dmp");
    EXPECT_EQ(log[4].str(), "log");
    // Dropping the four-character extension (".dmp" or ".log") leaves the stem, which must be the
    // same for both files.
    EXPECT_EQ(run.report_files[0].substr(0, run.report_files[0].size() - 4),
              run.report_files[1].substr(0, run.report_files[1].size() - 4));
    // An empty build skips the check; only the fingerprinted lone copy passes one.
    if (!build.empty()) {
        EXPECT_EQ(log[1].str(), build);
    }
    // Rebuilds "yymmdd-hhmmss" from the name so it compares against stamp() strings; a report
    // written at 12:00:05 in a run spanning 12:00:04 to 12:00:06 passes both bounds.
    const std::string when = log[2].str() + "-" + log[3].str();
    EXPECT_GE(when, stamp(run.started));
    EXPECT_LE(when, stamp(run.ended));
    const std::string dump_bytes = read_file(data_folder + "/" + run.report_files[0]);
    // A minidump file begins with the four signature bytes "MDMP".
    EXPECT_EQ(dump_bytes.substr(0, 4), "MDMP");
    // The copy is the log as it was when the report was made, which is its end:
    // description and stack lines included.
    const std::string copy = read_file(data_folder + "/" + run.report_files[1]);
    EXPECT_NE(copy.find("Updater started"), std::string::npos);
    // Equality with the live log also proves nothing was appended after the copy was taken.
    EXPECT_EQ(copy, read_file(data_folder + "/brennamor_updater_tester.log"));
}

// A raw stack line (no channel prefix) naming function, source file and a line
// number; after the address, where the frame lies in its module.
bool has_stack_line(const std::vector<std::string>& log, const std::string& function, const std::string& file) {
    // The file and function texts are put into the pattern as given. A matching line reads like
    // "self_test.cpp (42 ) : self_test_access_violation() : 0x0000abcd : module=brennamor_updater
    // build_id=ab12 offset=0x1f0", with " inlined" allowed at the end.
    const std::regex with_line(".*" + file + R"( +\([0-9]+ *\) : .*)" + function +
                               R"(.*: 0x[0-9a-f]{8} : module=\S+ build_id=[0-9a-f]+ offset=0x[0-9a-f]+( inlined)?$)");
    // Lines containing " <" carry a channel and level prefix and are skipped; only raw stack lines
    // are matched.
    for (const std::string& line : log)
        if (line.find(" <") == std::string::npos && std::regex_match(line, with_line))
            return true;
    return false;
}

// What both access-violation self tests leave: exit code, description, the
// errno of the failed call before the crash, the crashing function's line.
void expect_access_violation_report(const crash_run& run) {
    // Exit code 2 is what every crash kind in these tests is expected to end with.
    EXPECT_EQ(run.exit_code, 2);
    expect_description_block(run.log,
                             "ACCESS_VIOLATION : The thread attempts to read from or write to a virtual address for "
                             "which it does not have access.");
    // errno 2 with its strerror text, logged for the failed call the self test makes before
    // crashing.
    EXPECT_LT(find_line(run.log, "2: No such file or directory"), run.log.size());
    EXPECT_TRUE(has_stack_line(run.log, "self_test_access_violation", "self_test.cpp"));
}

TEST_F(crash_reports, an_access_violation_on_the_main_thread_leaves_lines_files_and_exit_code_2) {
    const crash_run run = crash("segv");
    expect_access_violation_report(run);
    EXPECT_TRUE(has_stack_line(run.log, "brennamor_updater::updater::execute", "execute.cpp"));
    // Outermost first: main comes before the crashing function.
    EXPECT_LT(find_line(run.log, ": main "), find_line(run.log, "self_test_access_violation()"));
    expect_report_files(run, data_folder, "");
}

TEST_F(crash_reports, a_crash_on_a_worker_thread_is_reported_from_that_thread) {
    const crash_run run = crash("segv-thread");
    expect_access_violation_report(run);
    EXPECT_TRUE(has_stack_line(run.log, "self_test_crash_on_worker_thread", "self_test.cpp"));
    // The worker's stack, not the main thread's.
    EXPECT_EQ(find_line(run.log, ": main "), run.log.size());
    expect_report_files(run, data_folder, "");
}

// Under AddressSanitizer the sanitizer reports heap damage and stack overflows
// itself, before our handlers see them.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER() SKIP_OR_FAIL_UNDER_CI() << "AddressSanitizer reports this itself"
#else
// Without AddressSanitizer the macro expands to nothing and the test runs.
#define SKIP_UNDER_ADDRESS_SANITIZER() (void)0
#endif

TEST_F(crash_reports, a_damaged_heap_still_leaves_the_lines_and_both_files) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    const crash_run run = crash("heap");
    EXPECT_EQ(run.exit_code, 2);
    // A damaged heap is reported first as an abort raised by an error handler, then as a
    // breakpoint description block.
    EXPECT_LT(find_line(run.log, "Description   : error handler is invoked: application is aborting"), run.log.size());
    expect_description_block(run.log, "BREAKPOINT : A breakpoint is encountered.");
    EXPECT_TRUE(has_stack_line(run.log, "execute", "execute.cpp"));
    expect_report_files(run, data_folder, "");
}

TEST_F(crash_reports, a_stack_overflow_still_leaves_the_lines_and_both_files) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    const crash_run run = crash("stack-overflow");
    EXPECT_EQ(run.exit_code, 2);
    expect_description_block(run.log, "STACK_OVERFLOW : The thread uses up its stack.");
    EXPECT_TRUE(has_stack_line(run.log, "self_test_recursion", "self_test.cpp"));
    expect_report_files(run, data_folder, "");
}

TEST_F(crash_reports, the_crash_path_never_touches_the_heap) {
    // A preloaded allocator ends the process with 99 at any allocation on the
    // signal stack; every kind of crash must still end with 2 and both files.
    SKIP_UNDER_ADDRESS_SANITIZER();
    // The guard library is loaded into the updater only, through the environment crash() passes
    // on.
    environment.push_back(std::string("LD_PRELOAD=") + HEAP_GUARD_PATH);
    // Port 9 on loopback gives the reporter an address to post to, so its upload path runs under
    // the guard as well.
    environment.push_back("BRENNAMOR_UPDATER_CRASH_SERVER=127.0.0.1:9");  // the reporter's upload path too
    for (const char* self_test : {"segv", "segv-thread", "check", "fpe", "heap", "stack-overflow"}) {
        // Cleared each round so report_files holds only this self test's two files.
        fs::remove_all(data_folder);
        const crash_run run = crash(self_test);
        EXPECT_EQ(run.exit_code, 2) << self_test;
        // Two files and exit code 2, rather than the guard's 99, show no allocation happened on
        // the signal stack.
        EXPECT_EQ(run.report_files.size(), 2u) << self_test;
    }
}

TEST_F(crash_reports, a_failed_check_reports_then_takes_the_crash_path_from_the_check) {
    const crash_run run = crash("check");
    EXPECT_EQ(run.exit_code, 2);
    // The check's own report line must come before the breakpoint description that the crash path
    // logs.
    const std::size_t report = find_line(run.log, "Description   : self test: check");
    const std::size_t breakpoint = find_line(run.log, "BREAKPOINT : A breakpoint is encountered.");
    EXPECT_LT(report, breakpoint);
    EXPECT_LT(breakpoint, run.log.size());
    EXPECT_TRUE(has_stack_line(run.log, "run_self_test_if_asked", "self_test.cpp"));
    expect_report_files(run, data_folder, "");
}

TEST_F(crash_reports, the_crash_reporter_collects_the_texts_and_both_files_in_a_report_folder) {
    // The crash reporter library must sit beside the updater binary; the message shows the library
    // path the build supplied.
    ASSERT_TRUE(fs::exists(fs::path(UPDATER_PATH).parent_path() / "libbugtrap.so")) << BUGTRAP_PATH;
    const crash_run run = crash("check");
    ASSERT_EQ(run.report_files.size(), 2u);
    // The absence of the load failure line shows the reporter was used.
    EXPECT_EQ(find_line(run.log, "cannot load bugtrap library"), run.log.size());
    // report_files[1] is the log copy; its stem without ".log" names the report folder.
    const std::string stem = run.report_files[1].substr(0, run.report_files[1].size() - 4);
    const std::string folder = data_folder + "/" + stem + "_report";
    const std::string report = read_file(folder + "/report.txt");
    EXPECT_NE(report.find("application: brennamor_updater\n"), std::string::npos);
    EXPECT_NE(report.find("version: 0.25d0\n"), std::string::npos);
    // Activity type 2 is what the updater records when no terminal is attached, as in a test run.
    EXPECT_NE(report.find("activity type: 2\n"), std::string::npos);  // no terminal in a test run
    EXPECT_NE(report.find("report format: 1\n"), std::string::npos);
    EXPECT_NE(report.find("flags: 0x5\n"), std::string::npos);
    EXPECT_NE(report.find("dump type: 0xffffffff\n"), std::string::npos);
    EXPECT_NE(report.find("support e-mail: crash-reports@"), std::string::npos);
    // The failed check's report is the user message, its lines separated by CR LF.
    EXPECT_NE(report.find("\r\nError occurred : assertion_failed\r\nExpression    : fatal error\r\n"
                          "Description   : self test: check\r\n"),
              std::string::npos);
    // The report folder holds byte-identical copies of the dump and the log copy.
    EXPECT_EQ(read_file(folder + "/" + run.report_files[0]), read_file(data_folder + "/" + run.report_files[0]));
    EXPECT_EQ(read_file(folder + "/" + run.report_files[1]), read_file(data_folder + "/" + run.report_files[1]));
}

TEST_F(crash_reports, without_the_crash_reporter_reporting_is_off_and_the_files_are_still_written) {
    const std::string updater = lone_fingerprinted_updater("Build 4321");
    const crash_run run = crash("segv", updater);
    EXPECT_EQ(run.exit_code, 2);
    // With no library beside the lone copy, the failure goes to the "debug:bugtrap" channel at
    // ERROR level.
    const std::size_t line = find_line(run.log, "debug:bugtrap <ERROR>\t");
    ASSERT_LT(line, run.log.size());
    EXPECT_EQ(text_of(run.log[line], "debug:bugtrap <ERROR>\t"), "cannot load bugtrap library");
    expect_report_files(run, data_folder, "4321");
    // No entry name may contain "_report": without the reporter no report folder is made.
    for (const auto& entry : fs::directory_iterator(data_folder))
        EXPECT_EQ(entry.path().filename().string().find("_report"), std::string::npos);
}

// Accepts one connection on loopback and keeps what it receives.
class report_server {
public:
    // The serve thread starts at once and handles a single connection.
    report_server() {
        m_socket = test_support::listen_on_loopback(1, m_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down lets an accept still waiting return, so the join cannot
    // hang when no client ever connected.
    ~report_server() {
        ::shutdown(m_socket, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_socket);
    }
    report_server(const report_server&) = delete;
    report_server& operator=(const report_server&) = delete;

    unsigned port() const { return m_port; }
    // Blocks until serve() has finished, so the whole request is in m_received when it is read.
    std::string received() {
        m_thread.join();
        return m_received;
    }

private:
    // Reads one client until it closes, stalls past the timeout, or sends the closing boundary,
    // then answers 200 with an empty body.
    void serve() {
        const int client = ::accept(m_socket, nullptr, nullptr);
        if (client < 0)
            return;
        // A ten-second receive timeout makes recv fail instead of blocking forever on a client
        // that stops sending.
        timeval timeout{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char chunk[8192];
        for (;;) {
            const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
            // Zero means the client closed; negative means an error or the timeout.
            if (got <= 0)
                break;
            m_received.append(chunk, static_cast<std::size_t>(got));
            // The form ends with its closing boundary.
            if (m_received.size() > 4 && m_received.compare(m_received.size() - 4, 4, "--\r\n") == 0)
                break;
        }
        // sizeof counts the terminating NUL, hence the minus one in the send.
        const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
        ::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
        ::close(client);
    }

    int m_socket = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::string m_received;
};

TEST_F(crash_reports, with_an_upload_address_the_report_is_posted_there) {
    report_server server;
    // The server's port is chosen at listen time, so the address is only known here.
    environment.push_back("BRENNAMOR_UPDATER_CRASH_SERVER=127.0.0.1:" + std::to_string(server.port()));
    const crash_run run = crash("segv");
    EXPECT_EQ(run.exit_code, 2);
    ASSERT_EQ(run.report_files.size(), 2u);
    // Waits for the serve thread, so the updater's post must have completed by now.
    const std::string request = server.received();
    EXPECT_EQ(request.rfind("POST /crash-report HTTP/1.0\r\n", 0), 0u);
    EXPECT_NE(request.find("filename=\"report.txt\""), std::string::npos);
    // Both report files and the report text go as named form parts; "MDMP" shows the dump bytes
    // themselves are in the body.
    EXPECT_NE(request.find("filename=\"" + run.report_files[1] + "\""), std::string::npos);
    EXPECT_NE(request.find("filename=\"" + run.report_files[0] + "\""), std::string::npos);
    EXPECT_NE(request.find("MDMP"), std::string::npos);
    // The body is as long as the request says.
    const std::size_t body = request.find("\r\n\r\n");
    const std::size_t length_at = request.find("Content-Length: ");
    ASSERT_NE(body, std::string::npos);
    ASSERT_NE(length_at, std::string::npos);
    // "Content-Length: " is 16 characters, so the number starts right after it; stoul stops at the
    // CR. With 2000 bytes after the blank line the header must read 2000.
    EXPECT_EQ(std::stoul(request.substr(length_at + 16)), request.size() - body - 4);
}

// Runs a shell command and returns its standard output; a popen failure gives an empty string.
std::string run_and_read(const std::string& command) {
    std::string output;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, got);
    ::pclose(pipe);
    return output;
}

TEST_F(crash_reports, lldb_opens_the_dump_and_shows_the_crashing_function) {
    // Without lldb the test is skipped locally, or fails under CI.
    if (!fs::exists("/usr/bin/lldb"))
        SKIP_OR_FAIL_UNDER_CI() << "lldb is not installed (scripts/setup.sh installs it)";
    for (const char* self_test : {"segv", "segv-thread"}) {
        fs::remove_all(data_folder);
        const crash_run run = crash(self_test);
        ASSERT_EQ(run.report_files.size(), 2u);
        const std::string dump = data_folder + "/" + run.report_files[0];
        // --no-lldbinit keeps user settings out of the output; "bt all" prints every thread's
        // backtrace, and stderr joins stdout.
        const std::string output = run_and_read("lldb --batch --no-lldbinit -c '" + dump + "' '" UPDATER_PATH
                                                "' -o 'bt all' 2>&1");
        EXPECT_NE(output.find("stop reason = signal SIGSEGV"), std::string::npos) << output;
        EXPECT_NE(output.find("frame #0: "), std::string::npos) << output;
        const std::size_t frame0 = output.find("frame #0: ");
        // The crashing function must appear at or after the first frame #0, the top of the stopped
        // thread's backtrace.
        EXPECT_NE(output.find("self_test_access_violation() at self_test.cpp:", frame0), std::string::npos)
            << self_test << "\n" << output;
        if (std::string(self_test) == "segv-thread") {
            // The main thread too, waiting for the worker, with its own frames.
            const std::size_t main_thread = output.find("thread #2");
            ASSERT_NE(main_thread, std::string::npos) << output;
            EXPECT_NE(output.find("self_test_crash_on_worker_thread() at self_test.cpp:", main_thread),
                      std::string::npos)
                << output;
        }
    }
}

// ---- reports of a stripped build, named offline

std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// bpk's output and its exit status, as "...\n[exit N]".
std::string run_bpk(const std::string& arguments) {
    // stderr is merged and the shell appends "[exit N]" with bpk's status, so one string carries
    // both; a status of 1 ends the text with "[exit 1]".
    return run_and_read(std::string("'" BPK_PATH "' ") + arguments + " 2>&1; echo \"[exit $?]\"");
}

// The stack lines of the last crash in a log (after its description block).
std::vector<std::string> crash_stack(const std::vector<std::string>& log) {
    // Stays 0 when no block is found, so the whole log is scanned.
    std::size_t from = 0;
    // Finds the last description block, an empty ERROR line, any line, and another empty ERROR
    // line; stack lines are taken from the line after it.
    for (std::size_t i = 0; i + 2 < log.size(); ++i)
        if (log[i].rfind(description_prefix, 0) == 0 && text_of(log[i], description_prefix).empty() &&
            log[i + 2].rfind(description_prefix, 0) == 0 && text_of(log[i + 2], description_prefix).empty())
            from = i + 3;
    std::vector<std::string> stack;
    // Stack lines are raw (no " <" prefix) and carry " : module=".
    for (std::size_t i = from; i < log.size(); ++i)
        if (log[i].find(" <") == std::string::npos && log[i].find(" : module=") != std::string::npos)
            stack.push_back(log[i]);
    return stack;
}

// "function file:line" of the innermost frame in self_test.cpp, as an unstripped
// build's stack line names it.
std::string innermost_self_test_frame(const std::vector<std::string>& stack) {
    // Captures file, line number and function of a stack line naming self_test.cpp, such as
    // "self_test.cpp (42 ) : self_test_access_violation() : ... : 0x0000abcd : module=...", which
    // yields "self_test_access_violation() self_test.cpp:42".
    static const std::regex with_line(R"(^(\S*self_test\.cpp) *\(([0-9]+) *\) : (.*\S) +: .* : 0x[0-9a-f]{8} : module=.*)");
    std::string found;
    for (const std::string& line : stack) {
        std::smatch match;
        // Later matches overwrite earlier ones; with outermost frames first, the last match is the
        // innermost.
        if (std::regex_match(line, match, with_line))
            found = match[3].str() + " " + match[1].str() + ":" + match[2].str();
    }
    return found;
}

// The last line of text (from the first occurrence of start on) that names self_test.cpp.
std::string last_self_test_line(const std::string& text, const std::string& start = "") {
    std::string found;
    // An absent start leaves the scan from the beginning; a start not found in text returns empty.
    const std::size_t from = start.empty() ? 0 : text.find(start);
    if (from == std::string::npos)
        return found;
    std::istringstream in(text.substr(from));
    bool first = true;
    for (std::string line; std::getline(in, line); first = false) {
        // The first line is the start line itself, so only a later "thread " line ends the scan,
        // keeping it to one thread's block.
        if (!start.empty() && !first && line.rfind("thread ", 0) == 0)
            break;  // the next thread
        if (line.find("self_test.cpp:") != std::string::npos) {
            found = line;
            // Cutting " (inlined)" lets an inlined frame compare equal to the form the unstripped
            // log gives.
            const std::size_t inlined = found.find(" (inlined)");
            if (inlined != std::string::npos)
                found.erase(inlined);
        }
    }
    return found;
}

// Adds a stripped copy of the updater with the reporter library beside it, and the unstripped
// binary in a separate symbols folder.
struct stripped_crash_reports : crash_reports {
    std::string shipped = home.make_folder("shipped");
    std::string symbols = home.make_folder("symbols");
    std::string stripped = shipped + "/brennamor_updater";

    // As a publisher ships it: the unstripped binary kept aside, the shipped
    // copy stripped, the crash reporter beside it.
    void SetUp() override {
        fs::copy_file(UPDATER_PATH, symbols + "/brennamor_updater.unstripped");
        fs::copy_file(UPDATER_PATH, stripped);
        fs::copy_file(BUGTRAP_PATH, shipped + "/libbugtrap.so");
        // --strip-all removes the symbol table and debug sections from the shipped copy.
        ASSERT_EQ(run_process({"/usr/bin/strip", "--strip-all", stripped}), 0);
        const std::string sections = run_and_read("readelf -S -W " + shell_quoted(stripped));
        ASSERT_NE(sections.find(".text"), std::string::npos);
        // Code remains but no symbol table or debug information, so any names later produced must
        // come from the symbols folder.
        ASSERT_EQ(sections.find(".symtab"), std::string::npos);
        ASSERT_EQ(sections.find(".debug_info"), std::string::npos);
    }

    // The innermost self-test frame as the unstripped build names it, then the
    // stripped build's crash for the same self test.
    crash_run crash_both_builds(const std::string& self_test, std::string& expected) {
        // The first run uses the unstripped binary; its innermost self-test frame is what
        // symbolizing the stripped run must reproduce.
        expected = innermost_self_test_frame(crash_stack(crash(self_test).log));
        // Clearing between the runs leaves only the stripped run's two files for the returned
        // report_files.
        fs::remove_all(data_folder);
        return crash(self_test, stripped);
    }
};

TEST_F(stripped_crash_reports, every_crash_is_named_offline_as_the_unstripped_build_names_it) {
    SKIP_UNDER_ADDRESS_SANITIZER();
    const std::vector<std::pair<std::string, std::string>> crashes = {
        {"segv", "self_test_access_violation()"},
        {"segv-thread", "self_test_access_violation()"},
        {"heap", "self_test_heap_corruption()"},
        {"stack-overflow", "self_test_recursion(int)"},
        {"check", "run_self_test_if_asked()"}};
    for (const auto& [self_test, function] : crashes) {
        SCOPED_TRACE(self_test);
        fs::remove_all(data_folder);
        std::string expected;
        const crash_run run = crash_both_builds(self_test, expected);
        // The expected frame must start with the function name followed by a space, proving the
        // unstripped build named it.
        ASSERT_NE(expected.find(function + " "), std::string::npos) << expected;
        ASSERT_EQ(run.exit_code, 2);
        ASSERT_EQ(run.report_files.size(), 2u);
        // Stripped, the lines name neither the function nor the file.
        for (const std::string& line : crash_stack(run.log))
            EXPECT_EQ(line.find("self_test.cpp"), std::string::npos) << line;
        const std::string log_copy = data_folder + "/" + run.report_files[1];
        const std::string dump = data_folder + "/" + run.report_files[0];

        const std::string from_log = run_bpk("symbolize " + shell_quoted(log_copy) + " --symbols " + shell_quoted(symbols));
        EXPECT_NE(from_log.find("[exit 0]"), std::string::npos) << from_log;
        // bpk's symbolized log copy must end its self_test.cpp lines with the same frame.
        EXPECT_EQ(last_self_test_line(from_log), expected) << from_log;

        const std::string from_dump = run_bpk("symbolize " + shell_quoted(dump) + " --symbols " + shell_quoted(symbols));
        EXPECT_NE(from_dump.find("[exit 0]"), std::string::npos) << from_dump;
        // For the dump only the block from the first "thread " line up to the next thread is
        // searched.
        EXPECT_EQ(last_self_test_line(from_dump, "thread "), expected) << from_dump;
    }
}

TEST_F(stripped_crash_reports, a_debug_file_laid_out_by_build_id_names_the_crash_as_the_binary_does) {
    std::string expected;
    const crash_run run = crash_both_builds("segv", expected);
    ASSERT_EQ(run.report_files.size(), 2u);
    // Only the debug information, under its build id, as debuginfod lays it out.
    const std::string notes = run_and_read("readelf -n " + shell_quoted(stripped));
    // The stripped copy keeps its build id note; the lambda returns the match, which stays empty
    // when readelf shows no id.
    const std::smatch id = [&] {
        std::smatch match;
        std::regex_search(notes, match, std::regex("Build ID: ([0-9a-f]+)"));
        return match;
    }();
    ASSERT_FALSE(id.empty()) << notes;
    const std::string build_id = id[1].str();
    temp_folder debug_symbols;
    // The first two hex digits make the folder and the rest the file name with ".debug", so an id
    // "ab12cd" gives "ab/12cd.debug".
    const std::string debug_file = debug_symbols.make_folder(build_id.substr(0, 2)) + "/" + build_id.substr(2) + ".debug";
    // Only the debug sections of the unstripped binary are written to the file.
    ASSERT_EQ(run_process({"/usr/bin/objcopy", "--only-keep-debug", UPDATER_PATH, debug_file}), 0);

    const std::string from_log = run_bpk("symbolize " + shell_quoted(data_folder + "/" + run.report_files[1]) +
                                         " --symbols " + shell_quoted(debug_symbols.path()));
    EXPECT_EQ(last_self_test_line(from_log), expected) << from_log;
    // The dump is unwound with the code of the shipped binary and named from the debug file.
    const std::string from_dump = run_bpk("symbolize " + shell_quoted(data_folder + "/" + run.report_files[0]) +
                                          " --symbols " + shell_quoted(debug_symbols.path()));
    EXPECT_EQ(last_self_test_line(from_dump, "thread "), expected) << from_dump;
    // A frame outside self_test.cpp is also named, so the unwinding goes past the crashing
    // function.
    EXPECT_NE(from_dump.find("brennamor_updater::updater::execute() "), std::string::npos) << from_dump;
}

TEST_F(stripped_crash_reports, the_report_text_holds_the_crash_lines_and_its_folder_is_named_offline) {
    std::string expected;
    const crash_run run = crash_both_builds("segv", expected);
    ASSERT_EQ(run.report_files.size(), 2u);
    const std::string stem = run.report_files[1].substr(0, run.report_files[1].size() - 4);
    const std::string folder = data_folder + "/" + stem + "_report";
    const std::string report = read_file(folder + "/report.txt");
    EXPECT_NE(report.find("\tACCESS_VIOLATION : The thread attempts to read from or write to a virtual address"),
              std::string::npos)
        << report;
    // The report text holds the description and errno lines, tab-prefixed and ended by CR LF.
    EXPECT_NE(report.find("\t2: No such file or directory\r\n"), std::string::npos) << report;
    const std::vector<std::string> report_stack = crash_stack(lines_of(report));
    // The stack lines in report.txt are the same, in the same order, as those in the log.
    EXPECT_EQ(report_stack, crash_stack(run.log));
    EXPECT_FALSE(report_stack.empty());

    // bpk is given the report folder itself and prints the report text along with the named lines.
    const std::string named = run_bpk("symbolize " + shell_quoted(folder) + " --symbols " + shell_quoted(symbols));
    EXPECT_NE(named.find("application: brennamor_updater\n"), std::string::npos) << named;
    EXPECT_EQ(last_self_test_line(named), expected) << named;
}

TEST_F(stripped_crash_reports, without_symbols_the_lines_stay_with_a_note) {
    const crash_run run = crash("segv", stripped);
    ASSERT_EQ(run.report_files.size(), 2u);
    const std::string log_copy = data_folder + "/" + run.report_files[1];
    // An empty symbols folder means no build id can be found.
    temp_folder empty;
    const std::string output = run_bpk("symbolize " + shell_quoted(log_copy) + " --symbols " + shell_quoted(empty.path()));
    EXPECT_NE(output.find("[exit 0]"), std::string::npos) << output;
    const std::vector<std::string> stack = crash_stack(run.log);
    ASSERT_FALSE(stack.empty());
    std::size_t noted = 0;
    for (const std::string& line : stack)
        if (line.find(" : module=brennamor_updater ") != std::string::npos) {
            EXPECT_NE(output.find(line + "  [no symbols for brennamor_updater build id "), std::string::npos) << line;
            ++noted;
        }
    EXPECT_GT(noted, 0u);
    // Nothing in the output may be named from the source, since no symbols were given.
    EXPECT_EQ(output.find("self_test.cpp"), std::string::npos);
}

TEST_F(crash_reports, a_damaged_dump_or_a_missing_report_is_an_error_not_a_crash) {
    const crash_run run = crash("segv");
    ASSERT_EQ(run.report_files.size(), 2u);
    const std::string whole = read_file(data_folder + "/" + run.report_files[0]);
    temp_folder scratch;
    // Cut short at sizes through the header, the streams and the directory at the end.
    for (const std::size_t size : {std::size_t{4}, std::size_t{40}, whole.size() / 3, whole.size() / 2,
                                   whole.size() - 16, whole.size() - 1}) {
        // Each cut is written to the same name, so the file holds one truncated dump at a time.
        const std::string cut = scratch.make_file("cut.dmp", whole.substr(0, size));
        const std::string output = run_bpk("symbolize " + shell_quoted(cut));
        EXPECT_NE(output.find("damaged minidump"), std::string::npos) << size << ": " << output;
        EXPECT_NE(output.find("[exit 1]"), std::string::npos) << size << ": " << output;
    }
    // A missing input ends with status 1; no input at all, or --symbols without a folder, ends
    // with status 2.
    EXPECT_NE(run_bpk("symbolize " + shell_quoted(scratch.path() + "/missing.log")).find("[exit 1]"), std::string::npos);
    EXPECT_NE(run_bpk("symbolize").find("[exit 2]"), std::string::npos);
    EXPECT_NE(run_bpk("symbolize " + shell_quoted(scratch.path()) + " --symbols").find("[exit 2]"), std::string::npos);
}

TEST_F(crash_reports, an_unstripped_build_names_inlined_frames_on_their_own_lines) {
    const crash_run run = crash("segv-thread");
    const std::vector<std::string> stack = crash_stack(run.log);
    ASSERT_FALSE(stack.empty());
    // An inlined frame has its caller's position and its own function and line.
    std::size_t inlined = 0;
    // Starts at 1 because each inlined frame is compared with the line before it.
    for (std::size_t i = 1; i < stack.size(); ++i) {
        if (stack[i].size() < 8 || stack[i].compare(stack[i].size() - 8, 8, " inlined") != 0)
            continue;
        ++inlined;
        // The position is everything from " : module=" on: module, build id, offset, and "
        // inlined" when present.
        const std::string position = stack[i].substr(stack[i].find(" : module="));
        const std::string caller = stack[i - 1].substr(stack[i - 1].find(" : module="));
        // The inlined frame's position without its " inlined" must equal its caller's, whose own "
        // inlined" is cut only if it ends with one.
        EXPECT_EQ(position.substr(0, position.size() - 8), caller.substr(0, caller.rfind(" inlined") ==
                                                                                   caller.size() - 8
                                                                               ? caller.size() - 8
                                                                               : caller.size()));
        // An inlined frame still starts with its own file and a line number in parentheses.
        EXPECT_TRUE(std::regex_search(stack[i], std::regex(R"(^\S+ *\([0-9]+ *\) : )"))) << stack[i];
    }
    // The threaded self test must produce at least one inlined frame.
    EXPECT_GT(inlined, 0u);
}

}  // namespace
