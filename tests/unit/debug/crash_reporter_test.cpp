// Loading the crash reporter: the calls it gets and their order, and reporting
// off when it (or one of its entry points) is missing. The reporter starts once
// per process, so each case runs in a child process of its own.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quelno/debug/crash_reporter.h"
#include "quelno/debug/report.h"

namespace {

using namespace quelno::debug;

// Each line logged while capture is installed, as "channel <ERROR> text" or "channel <info> text"
// plus a newline; each case runs in a child process of its own, so it starts empty there and a
// case expecting silence checks that it stays empty.
std::string g_logged;
// The third flag is ignored, so lines are recorded the same whatever its value.
void capture(const char* channel, bool is_error, bool, const char* text) {
    g_logged += std::string(channel) + (is_error ? " <ERROR> " : " <info> ") + text + "\n";
}

// These values come back verbatim in the expected calls: the e-mail, the URL, the server with its
// port and the version string.
const crash_report_settings settings{"reports@example.test", "https://example.test/help", "127.0.0.1", 80,
                                     "0.25d0"};

// Ends the child with 0 when every check held; the failures go to stderr.
void finish(bool ok, const std::string& what) {
    // Only a failing child writes its diagnostics, so a passing child leaves stderr empty, as the
    // "" pattern of each EXPECT_EXIT allows.
    if (!ok)
        std::fprintf(stderr, "%s", what.c_str());
    // The flush is needed because _exit skips stdio's exit-time flushing, so without it the
    // diagnostics written above could be lost.
    std::fflush(stderr);
    ::_exit(ok ? 0 : 1);
}

// RTLD_NOLOAD returns a handle only when start_crash_reporter already loaded the library from this
// folder, so this never loads a fresh copy; it returns "" when the library is not loaded or lacks
// bt_test_recorded_calls.
std::string recorded_calls(const char* folder = RECORDING_FOLDER) {
    void* library =
        ::dlopen((std::string(folder) + "/" + crash_reporter_library_name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr)
        return "";
    auto calls = reinterpret_cast<const char* (*)()>(::dlsym(library, "bt_test_recorded_calls"));
    return calls != nullptr ? calls() : "";
}

// Starting the reporter issues the setup calls in a fixed order, and each setter called later
// appends one call of its own; that is why BT_SetFlags appears twice, once from the start and once
// from set_crash_report_flags. A correct run also logs nothing.
TEST(crash_reporter, is_configured_with_these_calls_in_this_order) {
    EXPECT_EXIT(
        {
            log_callback.store(capture);
            set_crash_report_settings(settings);
            set_interactive_session(false);
            set_crash_reporting_on();
            start_crash_reporter(RECORDING_FOLDER);
            set_user_message("the report");
            add_report_file("/data/a.log");
            set_crash_report_flags();
            const std::string expected =
                "BT_InstallSehFilter()\n"
                "BT_SetDialogMessage(2, This is Quelno Engine v0.25d crash reporting client. To help the development "
                "process, please Submit Bug or save report and email it manually (button More...).\r\nMany thanks in "
                "advance and sorry for the inconvenience.)\n"
                "BT_SetAppName()\n"
                "BT_SetSupportEMail(reports@example.test)\n"
                "BT_SetSupportURL(https://example.test/help)\n"
                "BT_SetSupportServer(127.0.0.1, 80)\n"
                "BT_SetAppVersion(0.25d0)\n"
                "BT_SetReportFormat(1)\n"
                "BT_SetFlags(0x117)\n"
                "BT_SetDumpType(0xffffffff)\n"
                "BT_SetActivityType(2)\n"
                "BT_SetUserMessage(the report)\n"
                "BT_AddLogFile(/data/a.log)\n"
                "BT_SetFlags(0x5)\n";
            const std::string calls = recorded_calls();
            finish(calls == expected && crash_reporting_on() && g_logged.empty(),
                   "calls:\n" + calls + "\nlogged:\n" + g_logged);
        },
        testing::ExitedWithCode(0), "");
}

// Only the activity-type call is looked for; the rest of the sequence is covered by the case
// above.
TEST(crash_reporter, an_interactive_session_is_activity_type_1) {
    EXPECT_EXIT(
        {
            set_interactive_session(true);
            start_crash_reporter(RECORDING_FOLDER);
            const std::string calls = recorded_calls();
            finish(calls.find("BT_SetActivityType(1)\n") != std::string::npos, calls);
        },
        testing::ExitedWithCode(0), "");
}

// A failed load still keeps the user message, since user_message_set() stays true, and exactly one
// error line is logged, so the later setter logs nothing further.
TEST(crash_reporter, missing_turns_reporting_off_and_says_so_on_debug_bugtrap) {
    EXPECT_EXIT(
        {
            log_callback.store(capture);
            start_crash_reporter("/nonexistent");
            set_user_message("text");  // nothing to hand it to, and no second attempt to load
            finish(!crash_reporting_on() && user_message_set() &&
                       g_logged == "debug:bugtrap <ERROR> cannot load bugtrap library\n",
                   g_logged);
        },
        testing::ExitedWithCode(0), "");
}

// The load fails before any log callback exists, so the error is kept and written by the first
// log_pending_crash_reporter_failure; the second call adds nothing, which leaves exactly one line.
TEST(crash_reporter, missing_before_the_log_exists_is_said_once_the_log_takes_lines) {
    EXPECT_EXIT(
        {
            start_crash_reporter("/nonexistent");
            log_callback.store(capture);
            log_pending_crash_reporter_failure();
            log_pending_crash_reporter_failure();
            finish(g_logged == "debug:bugtrap <ERROR> cannot load bugtrap library\n", g_logged);
        },
        testing::ExitedWithCode(0), "");
}

// The copy in INCOMPLETE_FOLDER lacks an entry point, so its recorded calls are read from that
// same folder; an empty record shows that not one call reached it.
TEST(crash_reporter, an_entry_point_missing_turns_reporting_off_and_nothing_is_called) {
    EXPECT_EXIT(
        {
            log_callback.store(capture);
            start_crash_reporter(INCOMPLETE_FOLDER);
            set_user_message("text");
            add_report_file("/data/a.log");
            set_crash_report_flags();
            // None of its entry points is called, not even the ones that were found.
            const std::string calls = recorded_calls(INCOMPLETE_FOLDER);
            finish(!crash_reporting_on() && calls.empty(), calls + g_logged);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
