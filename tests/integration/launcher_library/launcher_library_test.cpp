// libbrennamor_launcher through its C interface, against an updater that
// misbehaves (fake_updater.py; on Windows tests/windows/fake_updater.cpp): packets cut at every byte, sent a byte at a
// time, too long, malformed or unknown, an updater that never connects. The
// library answers with events and error codes, and every call returns within
// its timeout.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brennamor_launcher.h"
#include "tools/launcher/launcher_protocol.h"
#ifdef _WIN32
#include "quelno/platform/process.h"
#endif

namespace {

// Packets as the updater sends them: state 9, then progress 1 of 2 at 3 B/s with 4 s left.
const std::string state_then_progress =
    "0500" "02" "09000000"
    "2100" "01" "0100000000000000" "0200000000000000" "0300000000000000" "0400000000000000";

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

struct run {
    brennamor_launcher* session = nullptr;
    std::vector<brennamor_event> events;
    std::vector<int> errors;  // the results of calls that were neither events nor time-outs
    int exit_code = -1;

    explicit run(const std::vector<std::string>& fake_arguments) {
        char error[256];
        session = brennamor_launcher_create("brennamor", error, sizeof error);
        EXPECT_NE(session, nullptr) << error;
#ifdef _WIN32
        // The fake is a program beside the test: the mode comes first, then the
        // pipe's name, as an updater's action and pipe do.
        std::string executable = quelno::platform::executable_path();
        const std::string updater = executable.substr(0, executable.find_last_of('\\') + 1) + "windows_fake_updater.exe";
        std::vector<const char*> argv;
#else
        // The fake is a script: python runs it, and the pipe's name lands right after it.
        const std::string updater = "/usr/bin/python3";
        std::vector<const char*> argv{FAKE_UPDATER};
#endif
        for (const std::string& a : fake_arguments)
            argv.push_back(a.c_str());
        EXPECT_EQ(brennamor_launcher_start(session, updater.c_str(), argv.data(), argv.size(), nullptr, 0), BRENNAMOR_OK)
            << brennamor_launcher_error(session);
    }
    ~run() { brennamor_launcher_destroy(session); }

    // Reads until the exit event; every call must come back, and the whole
    // run end, within bounds.
    void until_exit() {
        brennamor_event event;
        for (int call = 0; call < 200; ++call) {
            const int result = brennamor_launcher_next_event(session, 100, &event);
            if (result == BRENNAMOR_TIMEOUT)
                continue;
            if (result != BRENNAMOR_OK) {
                errors.push_back(result);
                ASSERT_NE(result, BRENNAMOR_ENDED) << "the end came without an exit event";
                ASSERT_STRNE(brennamor_launcher_error(session), "");
                continue;
            }
            if (event.kind == BRENNAMOR_EVENT_EXIT) {
                exit_code = event.exit_code;
                EXPECT_EQ(brennamor_launcher_next_event(session, 10, &event), BRENNAMOR_ENDED);
                return;
            }
            events.push_back(event);
        }
        FAIL() << "no exit within 200 calls of 100 ms";
    }
};

TEST(launcher_library, packets_arrive_whole_however_the_stream_is_cut) {
    run slow({"slow", state_then_progress});
    slow.until_exit();
    EXPECT_EQ(slow.exit_code, 7);
    EXPECT_TRUE(slow.errors.empty());
    ASSERT_EQ(slow.events.size(), 2u);
    EXPECT_EQ(slow.events[0].id, 2);
    EXPECT_EQ(slow.events[0].state, 9);
    EXPECT_EQ(slow.events[1].id, 1);
    EXPECT_EQ(slow.events[1].done, 1u);
    EXPECT_EQ(slow.events[1].total, 2u);
    EXPECT_EQ(slow.events[1].rate, 3u);
    EXPECT_EQ(slow.events[1].seconds_left, 4u);

    // The updater gone after any byte: the whole packets before it, then the exit.
    const std::size_t length = state_then_progress.size() / 2;
    for (std::size_t cut = 0; cut <= length; ++cut) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        run partial({"cut", state_then_progress, std::to_string(cut)});
        partial.until_exit();
        EXPECT_EQ(partial.exit_code, 7);
        EXPECT_TRUE(partial.errors.empty());
        EXPECT_EQ(partial.events.size(), cut < 7 ? 0u : cut < length ? 1u : 2u);
    }
}

TEST(launcher_library, a_hostile_updater_gets_error_codes_never_a_crash_or_a_hang) {
    struct hostile {
        const char* what;
        std::string bytes;
        std::vector<int> errors;
        std::size_t events;
    };
    const std::vector<hostile> cases{
        {"a packet over 4096 bytes", "ffff02", {BRENNAMOR_PROTOCOL_ERROR}, 0},
        {"an empty packet, then a good one", "0000" "0500" "02" "0f000000", {BRENNAMOR_BAD_MESSAGE}, 1},
        {"a state without its number", "0100" "02" "0500" "02" "0f000000", {BRENNAMOR_BAD_MESSAGE}, 1},
        {"a text longer than its packet", "0300" "05" "ff41", {BRENNAMOR_BAD_MESSAGE}, 0},
        {"a wide path longer than its packet", "0400" "03" "ff7f41", {BRENNAMOR_BAD_MESSAGE}, 0},
        {"an id nobody knows", "0300" "63" "0102", {}, 1},
    };
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        run r({"bytes", c.bytes});
        r.until_exit();
        EXPECT_EQ(r.exit_code, 7);
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(r.events.size(), c.events);
    }
    run unknown({"bytes", "0300" "63" "0102"});
    unknown.until_exit();
    ASSERT_EQ(unknown.events.size(), 1u);
    EXPECT_EQ(unknown.events[0].id, 0x63);
    EXPECT_STREQ(brennamor_message_name(0x63), "unknown message");
}

TEST(launcher_library, an_updater_that_never_connects_is_reported_by_its_exit) {
    run never({"never"});
    never.until_exit();
    EXPECT_EQ(never.exit_code, 7);
    EXPECT_TRUE(never.events.empty());
}

// A launcher that gives up before the updater connected leaves it no pipe to
// wait on: it ends, and its exit is the last event.
TEST(launcher_library, a_close_before_the_updater_connected_ends_it_too) {
    run late({"late"});
    EXPECT_EQ(brennamor_launcher_close(late.session), BRENNAMOR_OK);
    late.until_exit();
    EXPECT_EQ(late.exit_code, 9);
    EXPECT_TRUE(late.events.empty());
}

TEST(launcher_library, commands_go_out_as_the_protocol_packets_and_a_close_ends_the_run) {
    struct command {
        const char* what;
        int (*send)(brennamor_launcher*);
        std::vector<std::uint8_t> packet;
    };
    const std::vector<command> commands{
        {"yes", [](brennamor_launcher* l) { return brennamor_launcher_answer(l, 1); }, launcher::encode_command(launcher::msg_answer_yes)},
        {"no", [](brennamor_launcher* l) { return brennamor_launcher_answer(l, 0); }, launcher::encode_command(launcher::msg_answer_no)},
        {"abort", brennamor_launcher_abort, launcher::encode_command(launcher::msg_abort)},
        {"http", [](brennamor_launcher* l) { return brennamor_launcher_switch_download_type(l, 1); }, launcher::encode_switch_download_type(1)},
        {"limit", [](brennamor_launcher* l) { return brennamor_launcher_set_upload_limit(l, 123456789); }, launcher::encode_upload_limit(123456789)},
        {"reports", [](brennamor_launcher* l) { return brennamor_launcher_seeding_reports(l, 1); }, launcher::encode_seeding_debug(true)},
        {"port", [](brennamor_launcher* l) { return brennamor_launcher_change_port(l, 6881); }, launcher::encode_change_port(6881)},
    };
    for (const command& c : commands) {
        SCOPED_TRACE(c.what);
        run echo({"echo"});
        brennamor_event event;
        // Before the updater has connected there is nobody to tell.
        EXPECT_EQ(c.send(echo.session), BRENNAMOR_NOT_CONNECTED);
        // Reading connects the updater (no event comes: the fake waits for a command).
        int sent = BRENNAMOR_NOT_CONNECTED;
        for (int call = 0; call < 200 && sent == BRENNAMOR_NOT_CONNECTED; ++call) {
            EXPECT_EQ(brennamor_launcher_next_event(echo.session, 50, &event), BRENNAMOR_TIMEOUT);
            sent = c.send(echo.session);
        }
        ASSERT_EQ(sent, BRENNAMOR_OK) << brennamor_launcher_error(echo.session);
        echo.until_exit();
        ASSERT_EQ(echo.events.size(), 1u);
        EXPECT_EQ(std::string(echo.events[0].text), hex_of(c.packet));
    }

    // An updater that waits on the pipe ends once the launcher closes it.
    run silent({"silent"});
    brennamor_event event;
    for (int call = 0; call < 200 && brennamor_launcher_updater_pid(silent.session) > 0 &&
                       brennamor_launcher_seeding_reports(silent.session, 0) == BRENNAMOR_NOT_CONNECTED;
         ++call)
        EXPECT_EQ(brennamor_launcher_next_event(silent.session, 50, &event), BRENNAMOR_TIMEOUT);
    EXPECT_EQ(brennamor_launcher_close(silent.session), BRENNAMOR_OK);
    EXPECT_EQ(brennamor_launcher_abort(silent.session), BRENNAMOR_NOT_CONNECTED);
    silent.until_exit();
    EXPECT_EQ(silent.exit_code, 7);
}

TEST(launcher_library, calls_out_of_order_or_without_what_they_need_are_refused) {
    char error[64];
    EXPECT_EQ(brennamor_launcher_create("a/b", error, sizeof error), nullptr);
    EXPECT_STRNE(error, "");
    EXPECT_EQ(brennamor_launcher_create("", nullptr, 0), nullptr);
    brennamor_event event;
    EXPECT_EQ(brennamor_launcher_next_event(nullptr, 0, &event), BRENNAMOR_BAD_ARGUMENT);
    EXPECT_EQ(brennamor_launcher_abort(nullptr), BRENNAMOR_BAD_ARGUMENT);
    brennamor_launcher* session = brennamor_launcher_create("brennamor", error, sizeof error);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(brennamor_launcher_next_event(session, 0, &event), BRENNAMOR_BAD_ARGUMENT);  // not started
    EXPECT_EQ(brennamor_launcher_start(session, "/bin/true", nullptr, 0, nullptr, 0), BRENNAMOR_BAD_ARGUMENT);
    const char* no_equals[] = {"NAME"};
    const char* action[] = {"update"};
    EXPECT_EQ(brennamor_launcher_start(session, "/bin/true", action, 1, no_equals, 1), BRENNAMOR_BAD_ARGUMENT);
    EXPECT_EQ(brennamor_launcher_start(session, "/nonexistent/updater", action, 1, nullptr, 0), BRENNAMOR_ERROR);
    EXPECT_NE(std::string(brennamor_launcher_error(session)).find("/nonexistent/updater"), std::string::npos);
    EXPECT_EQ(brennamor_launcher_switch_download_type(session, 2), BRENNAMOR_BAD_ARGUMENT);
    brennamor_launcher_destroy(session);
    EXPECT_STREQ(brennamor_state_name(15), "aborted");
    EXPECT_STREQ(brennamor_state_name(-1), "unknown");
}

}  // namespace
